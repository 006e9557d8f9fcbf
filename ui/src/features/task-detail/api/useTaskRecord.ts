// The run monitor's data: the stored task of the address and its backtest results, in the one
// loading shape of the pages. The address holds a local id: a task missing here is not looked
// up in the cloud.
import { useCallback } from 'react';
import { LocalDbClient } from '../../../lib/native/localStore';
import type { LocalBacktestResult, LocalTask } from '../../../lib/types';
import { useLoad, type Load } from '../../../lib/useLoad';

export interface TaskRecord {
  task: LocalTask | null;
  results: LocalBacktestResult[];
}

export interface TaskRecordState {
  load: Load<TaskRecord>;
  task: LocalTask | null;
  results: LocalBacktestResult[];
  reload: () => Promise<void>;
  /** Changes the shown task at once (a status just written), before the next load. */
  patchTask: (fields: Partial<LocalTask>) => void;
}

export async function readTaskRecord(taskId: number): Promise<TaskRecord> {
  if (!Number.isInteger(taskId)) return { task: null, results: [] };
  await LocalDbClient.init();
  const task = await LocalDbClient.getTask(taskId);
  if (!task) return { task: null, results: [] };
  const list = await LocalDbClient.listBacktestResults(task.id);
  return { task, results: Array.isArray(list) ? list : [] };
}

export function useTaskRecord(taskId: number): TaskRecordState {
  const { load, reload, update } = useLoad(() => readTaskRecord(taskId), [taskId]);
  const patchTask = useCallback(
    (fields: Partial<LocalTask>) => update((r) => (r.task ? { ...r, task: { ...r.task, ...fields } } : r)),
    [update],
  );
  return { load, task: load.data?.task ?? null, results: load.data?.results ?? [], reload, patchTask };
}
