// The run of the shown task: Start, the progress events, Pause, Resume, Stop, Retry and Delete.
// One control at a time is busy until its reply, and every control is held while one is busy,
// so the second click of a double click never lands on the control the first one brought up.
// Start is busy only until its run has registered (a pause or stop before that reaches no run);
// a stop is pending until the run has ended, which the engine does at its next generation.
import { useCallback, useEffect, useRef, useState, type MouseEvent } from 'react';
import { useNavigate } from 'react-router-dom';
import { apiClient } from '../../lib/api/client';
import { listenEvent } from '../../lib/bridge';
import { failureText, toast } from '../../lib/feedback';
import { useLanguage } from '../../lib/i18n';
import { LocalDbClient } from '../../lib/native/localStore';
import { OptimizerClient } from '../../lib/native/optimizer';
import { realBestProfit } from '../../lib/profit';
import { cloudStep, deleteTaskEverywhere } from '../../lib/taskRemoval';
import type { LocalTask } from '../../lib/types';
import type { TaskRecordState } from './api/useTaskRecord';
import { FINAL_STATUSES, progressForTask, rowWriteOf, type OptimizationProgress } from './progress';
import { buildRunRequest, runProblemText } from './runRequest';

export type Control = 'start' | 'pause' | 'resume' | 'stop' | 'retry' | 'delete';

/** What the native registry says about a stored "paused" or "running" task opened afresh. */
export type RunState = 'unknown' | 'live' | 'none';

export interface RunControl {
  live: OptimizationProgress | null;
  optimizing: boolean;
  paused: boolean;
  runState: RunState;
  /** A stop was asked of a run that has not ended yet. */
  stopping: boolean;
  busy: Control | null;
  /** Wraps a control's handler: refused while another is busy or for a repeated click. */
  guard: (control: Control, action: () => Promise<void>) => (event?: MouseEvent) => void;
  start: () => Promise<void>;
  pause: () => Promise<void>;
  resume: () => Promise<void>;
  stop: () => Promise<void>;
  retry: () => Promise<void>;
  remove: () => Promise<void>;
}

export function useRunControl(taskId: number, record: TaskRecordState, onCompleted: () => void): RunControl {
  const { t } = useLanguage();
  const navigate = useNavigate();
  const { task, reload, patchTask } = record;
  const [live, setLive] = useState<OptimizationProgress | null>(null);
  const [optimizing, setOptimizing] = useState(false);
  const [paused, setPaused] = useState(false);
  const [busy, setBusy] = useState<Control | null>(null);
  const [runState, setRunState] = useState<RunState>('unknown');
  const [stopping, setStopping] = useState(false);

  const mounted = useRef(true);
  const busyRef = useRef<Control | null>(null);
  const taskRef = useRef<LocalTask | null>(null);
  const liveRef = useRef<OptimizationProgress | null>(null);
  const finalSeen = useRef(false);
  // Run ends seen by this page: a stop that a run's end overtook is no pending stop.
  const runEnds = useRef(0);
  taskRef.current = task;
  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);

  const setBusyNow = (control: Control | null) => {
    busyRef.current = control;
    if (mounted.current) setBusy(control);
  };

  const guard = useCallback(
    (control: Control, action: () => Promise<void>) => (event?: MouseEvent) => {
      // A click that is the second of a double click belongs to the control under it before.
      if (event && event.detail > 1) return;
      if (busyRef.current !== null) return;
      setBusyNow(control);
      void action().finally(() => {
        // Start stays busy until its run has registered (or reported, or ended).
        if (busyRef.current === control && control !== 'start') setBusyNow(null);
      });
    },
    [],
  );

  // A stored "paused" or "running" task seen without a run of this page: ask the registry
  // whether a run is still registered (after a restart a paused task has none).
  useEffect(() => {
    if (!task || optimizing || (task.status !== 'paused' && task.status !== 'running')) return;
    let current = true;
    OptimizerClient.getOptimizationStatus(task.id)
      .then((state) => {
        if (!current) return;
        // "cancelled": a run is ending; "running" for a stored "paused" task: no run at all.
        if (state === 'paused') {
          setRunState('live');
          setPaused(true);
        } else if (state === 'cancelled') {
          setRunState('live');
          setStopping(true);
        } else setRunState(state === 'running' && task.status === 'paused' ? 'none' : 'unknown');
      })
      .catch(() => current && setRunState('unknown'));
    return () => {
      current = false;
    };
  }, [task, optimizing]);

  const endRun = () => {
    setOptimizing(false);
    setPaused(false);
    setStopping(false);
    setRunState('unknown');
    if (busyRef.current === 'start') setBusyNow(null);
  };

  const onFinal = useCallback(
    (p: OptimizationProgress) => {
      finalSeen.current = true;
      runEnds.current += 1;
      endRun();
      const best = realBestProfit(p.best_profit);
      if (p.status === 'completed') {
        toast.success(`${t.dashboard.completedTasks}: ${best === null ? '-' : best.toFixed(2)}`);
        if (taskRef.current?.ai_enhanced) onCompleted();
      } else if (p.status === 'failed') {
        toast.error(t.optimization.runFailedNoSuccess);
      } else {
        toast.info(t.optimization.runStopped);
      }
      void reload();
    },
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [t, onCompleted, reload],
  );

  // Progress events of this task only; every other task's events are ignored.
  useEffect(() => {
    if (!Number.isInteger(taskId)) return;
    let unlisten: (() => void) | null = null;
    let left = false;
    listenEvent('optimization-progress', (payload) => {
      const p = progressForTask(payload, taskId);
      if (!p || !mounted.current) return;
      liveRef.current = p;
      setLive(p);
      if (busyRef.current === 'start') setBusyNow(null);
      if (p.status === 'paused') setPaused(true);
      else if (p.status === 'running') setPaused(false);
      const write = rowWriteOf(p);
      LocalDbClient.updateTaskStatus(write).catch(() => undefined);
      // The shown task follows the row just written, so its status tag is the run's.
      patchTask({ status: write.status, progress: write.progress, current_iteration: write.currentIteration });
      if (FINAL_STATUSES.has(p.status)) onFinal(p);
    })
      .then((stop) => {
        if (left) stop();
        else unlisten = stop;
      })
      .catch(() => undefined);
    return () => {
      left = true;
      unlisten?.();
    };
  }, [taskId, onFinal, patchTask]);

  const start = async () => {
    if (!task) return;
    const built = buildRunRequest(task);
    if (!built.ok) {
      toast.error(runProblemText(built.problem, t));
      setBusyNow(null);
      return;
    }
    try {
      await LocalDbClient.updateTaskStatus({ taskId: task.id, status: 'running', progress: 0, currentIteration: 0 });
    } catch (e) {
      toast.error(failureText(e, t.common.failed));
      setBusyNow(null);
      return;
    }
    patchTask({ status: 'running', progress: 0, current_iteration: 0 });
    setOptimizing(true);
    setPaused(false);
    setRunState('unknown');
    setLive(null);
    liveRef.current = null;
    finalSeen.current = false;
    toast.info(t.optimization.runStarted);
    const running = OptimizerClient.runOptimizationLoop(built.request);
    void releaseStartOnceRegistered(task.id, running);
    try {
      const last = await running;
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
    if (busyRef.current === 'start') setBusyNow(null);
    if (!mounted.current) return;
    await reload();
  };

  // Start's hold ends once the run has registered: from then on Pause and Stop reach it. Asked
  // every 100 ms until then (the run registers before its first backtest), or until the run has
  // reported or ended, or the page is left.
  const releaseStartOnceRegistered = async (id: number, running: Promise<unknown>) => {
    let ended = false;
    running.then(
      () => (ended = true),
      () => (ended = true),
    );
    while (!ended && mounted.current && busyRef.current === 'start') {
      const registered = await OptimizerClient.runRegistered(id).catch(() => false);
      if (registered) {
        if (busyRef.current === 'start') setBusyNow(null);
        return;
      }
      await new Promise((resolve) => setTimeout(resolve, 100));
    }
  };

  const pause = async () => {
    if (!task) return;
    try {
      if (await OptimizerClient.pauseOptimization(task.id)) {
        setPaused(true);
        toast.success(t.optimization.runPaused);
      } else toast.warning(t.optimization.noRunRegistered);
    } catch {
      toast.warning(t.common.failed);
    }
  };

  const resume = async () => {
    if (!task) return;
    try {
      if (await OptimizerClient.resumeOptimization(task.id)) {
        setPaused(false);
        // The run writes its row again only at the end of the generation: until then the row
        // and the tag would still say "paused".
        const last = liveRef.current;
        const fields = {
          taskId: task.id,
          status: 'running',
          progress: last?.progress ?? task.progress ?? 0,
          currentIteration: last?.iteration ?? task.current_iteration ?? 0,
          bestProfit: last ? realBestProfit(last.best_profit) : realBestProfit(task.best_profit),
          bestParameters: last && realBestProfit(last.best_profit) !== null ? JSON.stringify(last.best_parameters) : task.best_parameters,
        };
        await LocalDbClient.updateTaskStatus(fields).catch(() => undefined);
        patchTask({ status: 'running' });
        if (liveRef.current) {
          liveRef.current = { ...liveRef.current, status: 'running' };
          setLive(liveRef.current);
        }
        toast.success(t.optimization.runResumed);
      } else toast.warning(t.optimization.noRunRegistered);
    } catch {
      toast.warning(t.common.failed);
    }
  };

  const stop = async () => {
    if (!task) return;
    const endsBefore = runEnds.current;
    endRun();
    let registered = false;
    try {
      registered = (await OptimizerClient.cancelOptimization(task.id)) === true;
    } catch {
      registered = false;
    }
    // The run ends at its next generation: until then the page says it is stopping.
    if (registered && mounted.current && runEnds.current === endsBefore) setStopping(true);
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
    if (!cloudOk) toast.warning(t.common.failed);
    else if (registered) toast.info(t.optimization.stoppingNotice);
    else toast.success(t.common.success);
    await reload();
  };

  const retry = async () => {
    if (!task) return;
    if (task.cloud_id) {
      const cloudId = task.cloud_id;
      await cloudStep(() => apiClient.retryTask(cloudId), t.optimization.cloudRetryFailed, t.common.failed);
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
  };

  const remove = async () => {
    if (!task) return;
    if (await deleteTaskEverywhere(task, t.optimization.cloudCopyNotDeleted, t.common.failed)) {
      toast.success(t.common.success);
      navigate('/optimization');
    }
  };

  return { live, optimizing, paused, runState, stopping, busy, guard, start, pause, resume, stop, retry, remove };
}
