// LocalDbClient: one method per command of the local task store, with the argument keys the
// commands expect. Failures are the commands' own error texts, passed on unchanged.
import { invokeCommand } from '../bridge';
import type { LocalBacktestResult, LocalTask } from '../types';

/** Fields of a new task as the pages hold them (JSON texts already encoded). */
export interface NewLocalTask {
  name: string;
  ea_name: string;
  ea_file?: string;
  symbol: string;
  timeframe: string;
  param_ranges: string;
  optimization_algorithm?: string;
  optimization_config?: string;
  description?: string;
  date_from?: string;
  date_to?: string;
  initial_deposit?: number;
  parameters?: string;
  ai_enhanced?: boolean;
  llm_provider?: string | null;
}

export interface TaskStatusFields {
  taskId: number;
  status: string;
  progress: number;
  currentIteration: number;
  bestProfit?: number | null;
  bestParameters?: string | null;
}

export interface TaskResultExtra {
  best_profit?: number | null;
  best_parameters?: string | null;
}

/** Figures over every stored task. */
export interface TaskStats {
  total: number;
  /** Count per status text. */
  by_status: Record<string, number>;
  /** The largest real best profit; null when no task has one. */
  best_profit: number | null;
  best_task_id: number | null;
}

export const LocalDbClient = {
  async init(): Promise<void> {
    await invokeCommand('local_db_init');
  },

  createTask(task: NewLocalTask): Promise<number> {
    return invokeCommand<number>('local_create_task', {
      name: task.name,
      eaName: task.ea_name,
      eaFile: task.ea_file,
      symbol: task.symbol,
      timeframe: task.timeframe,
      paramRanges: task.param_ranges,
      optimizationAlgorithm: task.optimization_algorithm,
      optimizationConfig: task.optimization_config,
      description: task.description,
      dateFrom: task.date_from,
      dateTo: task.date_to,
      initialDeposit: task.initial_deposit,
      parameters: task.parameters,
      aiEnhanced: task.ai_enhanced,
      llmProvider: task.llm_provider,
    });
  },

  listTasks(limit?: number, offset?: number): Promise<LocalTask[]> {
    return invokeCommand<LocalTask[]>('local_list_tasks', { limit, offset });
  },

  getTask(id: number): Promise<LocalTask | null> {
    return invokeCommand<LocalTask | null>('local_get_task', { taskId: id });
  },

  updateTaskStatus(fields: TaskStatusFields): Promise<void> {
    return invokeCommand<void>('local_update_task_status', {
      taskId: fields.taskId,
      status: fields.status,
      progress: fields.progress,
      currentIteration: fields.currentIteration,
      bestProfit: fields.bestProfit,
      bestParameters: fields.bestParameters,
    });
  },

  /**
   * Moves the task's progress to `progress` reported from elsewhere. The stored status stays: a
   * progress report is no run here, so it never makes a task "running". The stored iteration and
   * best values are written back as they are: the status write would otherwise store them as null.
   */
  async updateTaskProgress(taskId: number, progress: number): Promise<void> {
    const task = await LocalDbClient.getTask(taskId);
    if (!task) throw new Error(`task ${taskId} not found`);
    await invokeCommand('local_update_task_status', {
      taskId,
      status: task.status,
      progress,
      currentIteration: task.current_iteration ?? 0,
      bestProfit: task.best_profit,
      bestParameters: task.best_parameters,
    });
  },

  updateTaskStatusSimple(taskId: number, status: string, extra: TaskResultExtra = {}): Promise<void> {
    return invokeCommand<void>('local_update_task_status', {
      taskId,
      status,
      progress: status === 'completed' ? 100 : 0,
      currentIteration: 0,
      bestProfit: extra.best_profit ?? null,
      bestParameters: extra.best_parameters ?? null,
    });
  },

  deleteTask(id: number): Promise<void> {
    return invokeCommand<void>('local_delete_task', { taskId: id });
  },

  createBacktestResult(result: {
    task_id: number;
    iteration: number;
    parameters: string;
    profit: number;
    total_trades: number;
    win_rate: number;
    max_drawdown: number;
    sharpe_ratio?: number | null;
    profit_factor?: number | null;
  }): Promise<number> {
    return invokeCommand<number>('local_create_backtest_result', {
      taskId: result.task_id,
      iteration: result.iteration,
      parameters: result.parameters,
      profit: result.profit,
      totalTrades: result.total_trades,
      winRate: result.win_rate,
      maxDrawdown: result.max_drawdown,
      sharpeRatio: result.sharpe_ratio,
      profitFactor: result.profit_factor,
    });
  },

  listBacktestResults(taskId: number): Promise<LocalBacktestResult[]> {
    return invokeCommand<LocalBacktestResult[]>('local_list_backtest_results', { taskId });
  },

  getSetting(key: string): Promise<string | null> {
    return invokeCommand<string | null>('local_get_setting', { key });
  },

  setSetting(key: string, value: string): Promise<void> {
    return invokeCommand<void>('local_set_setting', { key, value });
  },

  getUnsyncedTasks(): Promise<LocalTask[]> {
    return invokeCommand<LocalTask[]>('local_get_unsynced_tasks');
  },

  updateTaskCloudId(taskId: number, cloudId: number): Promise<void> {
    return invokeCommand<void>('local_update_task_cloud_id', { taskId, cloudId });
  },

  getTaskCount(): Promise<number> {
    return invokeCommand<number>('local_get_task_count');
  },

  getTaskStats(): Promise<TaskStats> {
    return invokeCommand<TaskStats>('local_get_task_stats');
  },

  /** Tasks whose name or EA name contains `text`, or whose id it is; newest first. */
  searchTasks(text: string, limit = 50): Promise<LocalTask[]> {
    return invokeCommand<LocalTask[]>('local_search_tasks', { text, limit });
  },

  getUnsyncedBacktestResults(): Promise<LocalBacktestResult[]> {
    return invokeCommand<LocalBacktestResult[]>('local_get_unsynced_backtest_results');
  },

  updateBacktestSyncStatus(resultId: number, syncStatus: string): Promise<void> {
    return invokeCommand<void>('local_update_backtest_sync_status', { resultId, syncStatus });
  },

  updateTaskSyncStatus(taskId: number, syncStatus: string): Promise<void> {
    return invokeCommand<void>('local_update_task_sync_status', { taskId, syncStatus });
  },
};
