// Records that the native side hands the pages unchanged (snake_case keys as stored).
export interface LocalTask {
  id: number;
  cloud_id: number | null;
  name: string;
  description: string | null;
  ea_name: string;
  ea_file: string | null;
  symbol: string;
  timeframe: string;
  date_from: string | null;
  date_to: string | null;
  initial_deposit: number | null;
  parameters: string | null;
  param_ranges: string;
  optimization_algorithm: string | null;
  optimization_config: string | null;
  status: string;
  progress: number;
  current_iteration: number;
  total_iterations: number | null;
  best_profit: number | null;
  best_parameters: string | null;
  error_message: string | null;
  ai_enhanced: boolean | null;
  llm_provider: string | null;
  sync_status: string;
  created_at: string;
  updated_at: string;
}

export interface LocalBacktestResult {
  id: number;
  task_id: number;
  cloud_id: number | null;
  iteration: number;
  parameters: string;
  profit: number;
  profit_percent: number | null;
  total_trades: number;
  win_rate: number;
  max_drawdown: number;
  drawdown_percent: number | null;
  sharpe_ratio: number | null;
  sortino_ratio: number | null;
  profit_factor: number | null;
  avg_profit_trade: number | null;
  avg_loss_trade: number | null;
  max_consecutive_wins: number | null;
  max_consecutive_losses: number | null;
  sync_status: string;
  created_at: string;
}

/** One progress report of a run: the "optimization-progress" payload and the run command's answer. */
export interface OptimizationProgress {
  task_id: number;
  iteration: number;
  total_iterations: number;
  progress: number;
  /** The lowest finite double while no backtest has succeeded; null when not finite. */
  best_profit: number | null;
  best_parameters: Record<string, string>;
  status: string;
}

export interface BacktestModelInfo {
  name: string;
  display_name?: string;
  description?: string;
  icon?: string;
  supported_terminal?: string;
}

/** The cloud server's reply envelope. */
export interface Envelope<T = any> {
  code?: number;
  message?: string;
  detail?: string;
  data?: T;
}
