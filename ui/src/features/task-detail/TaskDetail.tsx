// The run monitor: one stored task, its run (start, progress events, pause, resume, stop), its
// results, and the best parameters turned into files or an AI suggestion.
import { useCallback, useEffect, useRef, useState } from 'react';
import { useNavigate, useParams } from 'react-router-dom';
import {
  Button, Card, Descriptions, Empty, Popconfirm, Progress, Space, Spin, Table, Tag, Tooltip, Typography,
} from 'antd';
import { ArrowLeftOutlined } from '@ant-design/icons';
import { apiClient, ApiError } from '../../lib/api/client';
import { invokeCommand, listenEvent } from '../../lib/bridge';
import { downloadText } from '../../lib/download';
import { failureText, toast } from '../../lib/feedback';
import { useLanguage } from '../../lib/i18n';
import { LocalDbClient } from '../../lib/native/localStore';
import { useAppStore } from '../../lib/store';
import { isSafeNamePart, joinFolder, presetFilePath, type TerminalType } from '../../lib/terminalPaths';
import type { LocalBacktestResult, LocalTask } from '../../lib/types';
import { realBestProfit } from '../../lib/profit';
import { FINAL_STATUSES, progressForTask, rowWriteOf, type OptimizationProgress } from './progress';
import { buildRunRequest } from './runRequest';
import { aiRequestBody, configuredIterations, parseJsonObject, suggestionParameters, suggestionText, todayStamp } from './taskActions';
import { TerminalClient } from '../../lib/native/terminal';
import { OptimizerClient } from '../../lib/native/optimizer';
import { algorithmLabel, DEFAULT_ALGORITHM } from '../../lib/algorithms';

type Busy = 'start' | 'retry' | null;

/** What the native registry says about a stored "paused" or "running" task opened afresh. */
type RunState = 'unknown' | 'live' | 'none';

export function TaskDetail() {
  const { id } = useParams();
  const navigate = useNavigate();
  const { t, lang } = useLanguage();
  const theme = useAppStore((s) => s.theme);
  const tr = (zh: string, en: string) => (lang === 'en' ? en : zh);
  const taskId = /^\d+$/.test(id ?? '') ? Number(id) : NaN;

  const [task, setTask] = useState<LocalTask | null>(null);
  const [results, setResults] = useState<LocalBacktestResult[]>([]);
  const [loading, setLoading] = useState(true);
  const [live, setLive] = useState<OptimizationProgress | null>(null);
  const [optimizing, setOptimizing] = useState(false);
  const [paused, setPaused] = useState(false);
  const [busy, setBusy] = useState<Busy>(null);
  const [runState, setRunState] = useState<RunState>('unknown');
  const [suggestion, setSuggestion] = useState<string | null>(null);
  const [aiBusy, setAiBusy] = useState(false);

  const mounted = useRef(true);
  const taskRef = useRef<LocalTask | null>(null);
  const liveRef = useRef<OptimizationProgress | null>(null);
  const finalSeen = useRef(false);
  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);

  const reload = useCallback(async () => {
    if (!Number.isInteger(taskId)) {
      setLoading(false);
      return;
    }
    try {
      await LocalDbClient.init();
      const stored = await LocalDbClient.getTask(taskId);
      if (!mounted.current) return;
      // The address holds a local id: a task missing here is not looked up in the cloud.
      taskRef.current = stored;
      setTask(stored);
      if (stored) {
        const list = await LocalDbClient.listBacktestResults(stored.id);
        if (mounted.current) setResults(Array.isArray(list) ? list : []);
      }
    } catch {
      if (mounted.current) toast.error(t.common.failed);
    } finally {
      if (mounted.current) setLoading(false);
    }
  }, [taskId, t]);

  useEffect(() => {
    void reload();
  }, [reload]);

  // A stored "paused" or "running" task seen without a run of this page: ask the registry
  // whether a run is still registered (after a restart a paused task has none).
  useEffect(() => {
    if (!task || optimizing || (task.status !== 'paused' && task.status !== 'running')) return;
    let live = true;
    OptimizerClient
      .getOptimizationStatus(task.id)
      .then((state) => {
        if (!live) return;
        // "cancelled": a run is ending; "running" for a stored "paused" task: no run at all.
        if (state === 'paused') {
          setRunState('live');
          setPaused(true);
        } else setRunState(state === 'running' && task.status === 'paused' ? 'none' : 'unknown');
      })
      .catch(() => live && setRunState('unknown'));
    return () => {
      live = false;
    };
  }, [task, optimizing]);

  const endRun = () => {
    setOptimizing(false);
    setPaused(false);
    setRunState('unknown');
  };

  const requestAi = useCallback(
    async (body: Record<string, unknown>) => {
      const reply = await apiClient.aiOptimize(body);
      const text = suggestionText(reply?.data);
      if (text !== null && mounted.current) {
        setSuggestion(text);
        toast.success(t.ai.autoTrigger);
      }
    },
    [t],
  );

  const autoAi = useCallback(async () => {
    try {
      const fresh = await LocalDbClient.getTask(taskId);
      if (!fresh) return;
      const list = await LocalDbClient.listBacktestResults(taskId);
      const current = parseJsonObject(fresh.best_parameters) ?? parseJsonObject(fresh.parameters) ?? {};
      await requestAi(aiRequestBody(fresh, current, list));
    } catch (e) {
      console.error('AI auto analysis failed:', failureText(e, ''));
    }
  }, [taskId, requestAi]);

  const onFinal = useCallback(
    (p: OptimizationProgress) => {
      finalSeen.current = true;
      endRun();
      const best = realBestProfit(p.best_profit);
      if (p.status === 'completed') {
        toast.success(`${t.dashboard.completedTasks}: ${best === null ? '-' : best.toFixed(2)}`);
        if (taskRef.current?.ai_enhanced) void autoAi();
      } else if (p.status === 'failed') {
        toast.error(tr('优化失败：没有成功的回测', 'Optimization failed: no backtest succeeded'));
      } else {
        toast.info(tr('优化已停止', 'Optimization stopped'));
      }
      void reload();
    },
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [t, lang, autoAi, reload],
  );

  // Progress events of this task only; every other task's events are ignored.
  useEffect(() => {
    if (!Number.isInteger(taskId)) return;
    let stop: (() => void) | null = null;
    let left = false;
    listenEvent('optimization-progress', (payload) => {
      const p = progressForTask(payload, taskId);
      if (!p || !mounted.current) return;
      liveRef.current = p;
      setLive(p);
      if (p.status === 'paused') setPaused(true);
      else if (p.status === 'running') setPaused(false);
      const write = rowWriteOf(p);
      LocalDbClient.updateTaskStatus(write).catch(() => undefined);
      // The shown task follows the row just written, so its status tag is the run's.
      setTask((shown) => (shown ? { ...shown, status: write.status, progress: write.progress, current_iteration: write.currentIteration } : shown));
      if (FINAL_STATUSES.has(p.status)) onFinal(p);
    })
      .then((unlisten) => {
        if (left) unlisten();
        else stop = unlisten;
      })
      .catch(() => undefined);
    return () => {
      left = true;
      stop?.();
    };
  }, [taskId, onFinal]);

  // ---- run control ---------------------------------------------------------------------

  const start = async () => {
    if (!task) return;
    setBusy('start');
    try {
      await LocalDbClient.updateTaskStatus({ taskId: task.id, status: 'running', progress: 0, currentIteration: 0 });
    } catch (e) {
      toast.error(failureText(e, t.common.failed));
      setBusy(null);
      return;
    }
    setTask((shown) => (shown ? { ...shown, status: 'running', progress: 0, current_iteration: 0 } : shown));
    setOptimizing(true);
    setPaused(false);
    setRunState('unknown');
    setLive(null);
    liveRef.current = null;
    finalSeen.current = false;
    toast.info(tr('优化已启动', 'Optimization started'));
    try {
      const built = buildRunRequest(task);
      if (!built.ok) throw built.error;
      const last = await OptimizerClient.runOptimizationLoop(built.request);
      // The final event may not have reached this page; the reply carries the same record.
      const p = progressForTask(last, task.id);
      if (mounted.current && p && !finalSeen.current && FINAL_STATUSES.has(p.status)) {
        await LocalDbClient.updateTaskStatus(rowWriteOf(p)).catch(() => undefined);
        onFinal(p);
      }
    } catch (e) {
      if (mounted.current) {
        endRun();
        toast.warning(`Local: ${failureText(e, 'MT5 not connected')}`);
      }
      // A run that could not start (or ended abnormally) must not leave the task "running".
      const last = liveRef.current as OptimizationProgress | null;
      await LocalDbClient.updateTaskStatus({
        taskId: task.id,
        status: 'failed',
        progress: last?.progress ?? 0,
        currentIteration: last?.iteration ?? 0,
        bestProfit: task.best_profit,
        bestParameters: task.best_parameters,
      }).catch(() => undefined);
    }
    if (!mounted.current) return;
    await reload();
    setBusy(null);
  };

  const pause = async () => {
    if (!task) return;
    try {
      if (await OptimizerClient.pauseOptimization(task.id)) {
        setPaused(true);
        toast.success(tr('优化已暂停', 'Optimization paused'));
      } else toast.warning(tr('该任务没有正在运行的优化', 'No run is registered for this task'));
    } catch {
      toast.warning(t.common.failed);
    }
  };

  const resume = async () => {
    if (!task) return;
    try {
      if (await OptimizerClient.resumeOptimization(task.id)) {
        setPaused(false);
        toast.success(tr('优化已恢复', 'Optimization resumed'));
      } else toast.warning(tr('该任务没有正在运行的优化', 'No run is registered for this task'));
    } catch {
      toast.warning(t.common.failed);
    }
  };

  const stop = async () => {
    if (!task) return;
    endRun();
    let registered = false;
    try {
      registered = (await OptimizerClient.cancelOptimization(task.id)) === true;
    } catch {
      registered = false;
    }
    // No registered run will write "cancelled" itself: write it here, keeping the best found.
    if (!registered) {
      const last = liveRef.current;
      await LocalDbClient.updateTaskStatus({
        taskId: task.id,
        status: 'cancelled',
        progress: last?.progress ?? task.progress ?? 0,
        currentIteration: last?.iteration ?? task.current_iteration ?? 0,
        bestProfit: task.best_profit,
        bestParameters: task.best_parameters,
      }).catch((e) => toast.error(failureText(e, t.common.failed)));
    }
    let cloudOk = true;
    if (task.cloud_id) {
      try {
        await apiClient.stopTask(task.cloud_id);
      } catch {
        cloudOk = false;
      }
    }
    if (cloudOk) toast.success(t.common.success);
    else toast.warning(t.common.failed);
    await reload();
  };

  /** The cloud half of Retry and Delete: a missing copy (404) is fine, other failures are told. */
  const cloudStep = async (call: () => Promise<unknown>, what: string): Promise<void> => {
    try {
      await call();
    } catch (e) {
      if (e instanceof ApiError && e.status === 404) return;
      toast.warning(`${what}: ${failureText(e, t.common.failed)}`);
    }
  };

  const retry = async () => {
    if (!task) return;
    setBusy('retry');
    if (task.cloud_id) {
      const cloudId = task.cloud_id;
      await cloudStep(() => apiClient.retryTask(cloudId), tr('云端重试未完成，已在本地重置', 'Cloud retry failed; reset locally'));
    }
    try {
      await LocalDbClient.updateTaskStatus({ taskId: task.id, status: 'pending', progress: 0, currentIteration: 0 });
      setRunState('unknown');
      setLive(null);
      toast.success(t.common.success);
      await reload();
    } catch (e) {
      toast.error(failureText(e, t.common.failed));
    }
    setBusy(null);
  };

  const remove = async () => {
    if (!task) return;
    if (task.cloud_id) {
      const cloudId = task.cloud_id;
      await cloudStep(() => apiClient.deleteTask(cloudId), tr('云端副本未删除', 'The cloud copy was not deleted'));
    }
    try {
      await LocalDbClient.deleteTask(task.id);
      toast.success(t.common.success);
      navigate('/optimization');
    } catch (e) {
      toast.error(failureText(e, t.common.failed));
    }
  };

  // ---- values shown --------------------------------------------------------------------

  const progress = live?.progress ?? task?.progress ?? 0;
  // The store never fills total_iterations: the stored run settings give the total instead.
  const storedTotal = task?.total_iterations || configuredIterations(task?.optimization_config);
  const iterationText = live
    ? `${live.iteration} / ${live.total_iterations}`
    : `${task?.current_iteration ?? 0} / ${storedTotal}`;
  const liveBest = live ? realBestProfit(live.best_profit) : null;
  const bestProfit = liveBest ?? realBestProfit(task?.best_profit);
  const bestParams: Record<string, string> | null =
    liveBest !== null && live ? live.best_parameters : (parseJsonObject(task?.best_parameters) as Record<string, string> | null);

  // ---- file actions ----------------------------------------------------------------------

  const terminalType = async (): Promise<TerminalType> => {
    const status = (await TerminalClient.checkMT5Connection()) as { terminal_type?: string } | null;
    return status?.terminal_type === 'MT4' ? 'MT4' : 'MT5';
  };

  const writePreset = async (parameters: Record<string, string>, suffix: string) => {
    if (!task) return;
    const mt5Path = useAppStore.getState().settings.mt5Path ?? '';
    try {
      if (mt5Path.trim() === '') throw '请先在设置中配置MT5路径';
      const path = presetFilePath(mt5Path, await terminalType(), task.ea_name, task.symbol, suffix);
      if (!path.ok) throw path.error;
      await TerminalClient.generateSetFile(parameters, null, path.path);
      toast.success(t.common.success);
    } catch (e) {
      toast.error(failureText(e, t.common.failed));
    }
  };

  const applyParams = async () => {
    if (!bestParams) return toast.warning('No best params');
    await writePreset(bestParams, '_optimized.set');
  };

  const downloadSet = async () => {
    if (!task) return;
    if (!bestParams) return toast.warning('No best params');
    try {
      const text = await TerminalClient.generateSetFileContent(bestParams, null);
      downloadText(`${task.ea_name}_${task.symbol}_${todayStamp(new Date())}_optimized.set`, text);
      toast.success(t.common.success);
    } catch (e) {
      toast.error(failureText(e, t.common.failed));
    }
  };

  const exportPackage = async () => {
    if (!task) return;
    if (!bestParams) return toast.warning('No best params');
    try {
      const folder = await invokeCommand<string | null>('open_folder_dialog', { title: t.optimization.exportPackage });
      if (!folder) return;
      if (!isSafeNamePart(task.ea_name) || !isSafeNamePart(task.symbol)) throw 'EA名称或品种包含非法路径';
      await OptimizerClient.exportOptimizationPackage({
        outputDir: joinFolder(folder, `${task.ea_name}_${task.symbol}_optimization`),
        eaName: task.ea_name,
        symbol: task.symbol,
        timeframe: task.timeframe,
        algorithm: task.optimization_algorithm || DEFAULT_ALGORITHM,
        bestParameters: bestParams,
        bestProfit: realBestProfit(task.best_profit) ?? bestProfit ?? 0,
        backtestResults: JSON.stringify(
          results.map((r) => ({
            iteration: r.iteration,
            profit: r.profit,
            total_trades: r.total_trades,
            win_rate: r.win_rate,
            max_drawdown: r.max_drawdown,
            sharpe_ratio: r.sharpe_ratio,
            profit_factor: r.profit_factor,
            parameters: r.parameters,
          })),
        ),
      });
      toast.success(t.optimization.exportPackageSuccess);
    } catch (e) {
      toast.error(failureText(e, t.common.failed));
    }
  };

  const analyse = async () => {
    if (!task) return;
    setAiBusy(true);
    try {
      await requestAi(aiRequestBody(task, parseJsonObject(task.parameters) ?? {}, results));
    } catch (e) {
      toast.error(failureText(e, t.common.failed));
    }
    setAiBusy(false);
  };

  const applySuggestion = async () => {
    const parameters = suggestionParameters(suggestion);
    if (!parameters) return toast.warning(t.common.failed);
    await writePreset(parameters, '_ai_suggested.set');
  };

  // ---- rendering -------------------------------------------------------------------------

  if (loading) return <Spin style={{ display: 'block', margin: '80px auto' }} />;
  if (!task)
    return (
      <div style={{ textAlign: 'center', padding: 80 }}>
        <Empty description={t.common.noData} />
      </div>
    );

  const status = task.status;
  const running = status === 'running' || optimizing;
  const orphanPaused = status === 'paused' && runState === 'none' && !optimizing;
  const completed = status === 'completed' || live?.status === 'completed';
  const fileActions = completed && bestParams !== null;

  const statusTag = (s: string) => {
    const map: Record<string, [string, string]> = {
      running: ['processing', t.dashboard.runningTasks],
      paused: ['warning', tr('已暂停', 'Paused')],
      completed: ['success', t.dashboard.completedTasks],
      pending: ['default', 'Pending'],
      failed: ['error', 'Failed'],
      scheduled: ['warning', 'Scheduled'],
      cancelled: ['default', 'Cancelled'],
    };
    const [colour, text] = map[s] ?? ['default', s];
    return <Tag color={colour} data-testid="status-tag">{text}</Tag>;
  };

  const green = theme === 'light' ? '#15994c' : '#00ff88';
  const money = (v: number) => <span style={{ color: v >= 0 ? green : '#ff3355' }}>{v.toFixed(2)}</span>;

  return (
    <div data-page="task-detail">
      <Space style={{ marginBottom: 12 }} wrap>
        <Button icon={<ArrowLeftOutlined />} onClick={() => navigate('/optimization')} />
        <Typography.Title level={4} style={{ margin: 0 }}>{task.name}</Typography.Title>
        {statusTag(status)}
        {optimizing && <Tag color="processing">Optimizing</Tag>}
        {task.sync_status === 'local' && <Tag>{t.backtest.local}</Tag>}
      </Space>

      <Space style={{ marginBottom: 12, display: 'flex' }} wrap>
        {(status === 'pending' || orphanPaused) && (
          <Button type="primary" loading={busy === 'start'} disabled={busy === 'start'} onClick={start} data-testid="start">
            {t.optimization.start}
          </Button>
        )}
        {(running || runState === 'live') && !paused && (
          <Button onClick={pause} data-testid="pause">{tr('暂停', 'Pause')}</Button>
        )}
        {paused && <Button onClick={resume} data-testid="resume">{tr('恢复', 'Resume')}</Button>}
        {(running || runState === 'live') && (
          <Popconfirm title={t.optimization.confirmStop} onConfirm={stop} okText={t.common.confirm} cancelText={t.common.cancel}>
            <Button danger data-testid="stop">{t.optimization.stop}</Button>
          </Popconfirm>
        )}
        {(status === 'failed' || status === 'cancelled') && !optimizing && (
          <Button loading={busy === 'retry'} disabled={busy === 'retry'} onClick={retry} data-testid="retry">
            {t.optimization.retry}
          </Button>
        )}
        {fileActions && (
          <>
            <Tooltip title={t.optimization.applyParamsDesc}>
              <Button onClick={applyParams} data-testid="apply-params">{t.optimization.applyParams}</Button>
            </Tooltip>
            <Tooltip title={t.optimization.downloadSetDesc}>
              <Button onClick={downloadSet} data-testid="download-set">{t.optimization.downloadSet}</Button>
            </Tooltip>
            <Tooltip title={t.optimization.exportPackageDesc}>
              <Button onClick={exportPackage} data-testid="export-package">{t.optimization.exportPackage}</Button>
            </Tooltip>
          </>
        )}
        {status === 'completed' && results.length > 0 && (
          <Tooltip title={t.ai.suggestion}>
            <Button loading={aiBusy} onClick={analyse} data-testid="ai-analyze">{t.ai.analyze}</Button>
          </Tooltip>
        )}
        <Popconfirm title={t.optimization.confirmDelete} onConfirm={remove} okText={t.common.confirm} cancelText={t.common.cancel}>
          <Button danger data-testid="delete">{t.optimization.delete}</Button>
        </Popconfirm>
      </Space>

      <Descriptions bordered size="small" column={2} style={{ marginBottom: 12 }}>
        <Descriptions.Item label={t.optimization.eaName}>{task.ea_name}</Descriptions.Item>
        <Descriptions.Item label={t.optimization.symbol}>{task.symbol}</Descriptions.Item>
        <Descriptions.Item label={t.optimization.timeframe}>{task.timeframe}</Descriptions.Item>
        <Descriptions.Item label={t.optimization.algorithm}>{algorithmLabel(task.optimization_algorithm, t)}</Descriptions.Item>
        <Descriptions.Item label={t.optimization.status}>{statusTag(status)}</Descriptions.Item>
        <Descriptions.Item label={t.optimization.progress}>
          <Progress percent={progress} size="small" data-testid="progress" />
        </Descriptions.Item>
        <Descriptions.Item label="Iteration">
          <span data-testid="iteration">{iterationText}</span>
        </Descriptions.Item>
        <Descriptions.Item label={t.optimization.bestProfit}>
          <span data-testid="best-profit">{bestProfit === null ? '-' : money(bestProfit)}</span>
        </Descriptions.Item>
        <Descriptions.Item label={t.optimization.aiEnhanced}>{task.ai_enhanced ? <Tag color="blue">ON</Tag> : 'OFF'}</Descriptions.Item>
        <Descriptions.Item label={t.optimization.createdAt}>{task.created_at}</Descriptions.Item>
      </Descriptions>

      {bestParams && (
        <Card title="Best Params" size="small" style={{ marginBottom: 12 }} data-testid="best-params">
          <div style={{ display: 'grid', gridTemplateColumns: 'repeat(auto-fill, minmax(200px, 1fr))', gap: 6 }}>
            {Object.entries(bestParams).map(([name, value]) => (
              <Typography.Text key={name} code>{`${name} = ${String(value)}`}</Typography.Text>
            ))}
          </div>
        </Card>
      )}

      {suggestion !== null && (
        <Card
          title={t.ai.suggestion}
          size="small"
          style={{ marginBottom: 12 }}
          extra={<Button size="small" onClick={applySuggestion}>{t.ai.applySuggestion}</Button>}
        >
          <pre style={{ whiteSpace: 'pre-wrap', maxHeight: 300, overflow: 'auto', margin: 0 }}>{suggestion}</pre>
        </Card>
      )}

      {results.length > 0 && (
        <Card title={`${t.backtest.title} (${results.length})`} size="small" data-testid="results">
          <Table<LocalBacktestResult>
            size="small"
            rowKey="id"
            dataSource={results}
            pagination={{ pageSize: 10, showSizeChanger: false }}
            columns={[
              { title: 'Iter', dataIndex: 'iteration' },
              {
                title: t.backtest.profit,
                dataIndex: 'profit',
                render: (v: number) => <span style={{ color: v >= 0 ? green : '#ff3355' }}>{`${v >= 0 ? '+' : ''}${v.toFixed(2)}`}</span>,
              },
              { title: t.backtest.drawdown, dataIndex: 'max_drawdown', render: (v: number) => `${v.toFixed(2)}%` },
              { title: t.backtest.winRate, dataIndex: 'win_rate', render: (v: number) => `${v.toFixed(1)}%` },
              { title: t.backtest.totalTrades, dataIndex: 'total_trades' },
              {
                title: t.backtest.profitFactor,
                dataIndex: 'profit_factor',
                render: (v: number | null) => (typeof v === 'number' ? v.toFixed(2) : '-'),
              },
            ]}
          />
        </Card>
      )}
    </div>
  );
}

export default TaskDetail;
