// The task list's data: one page of the stored tasks (the store's limit and offset) and the
// count of every task, so that every task can be reached however many there are.
import { useEffect } from 'react';
import { LocalDbClient } from '../../../lib/native/localStore';
import { syncService } from '../../../lib/sync/SyncService';
import type { LocalTask } from '../../../lib/types';
import { useLoad } from '../../../lib/useLoad';

export const PAGE_SIZE = 10;

export interface TaskPage {
  tasks: LocalTask[];
  total: number;
}

export async function readTaskPage(page: number, pageSize = PAGE_SIZE): Promise<TaskPage> {
  await LocalDbClient.init();
  const [tasks, total] = await Promise.all([
    LocalDbClient.listTasks(pageSize, (page - 1) * pageSize),
    LocalDbClient.getTaskCount(),
  ]);
  return { tasks: Array.isArray(tasks) ? tasks : [], total: typeof total === 'number' ? total : 0 };
}

/** The page `page`, read again whenever the synchronisation changed the stored tasks. */
export function useTaskPage(page: number) {
  const loaded = useLoad(() => readTaskPage(page), [page]);
  const { reload } = loaded;
  useEffect(() => syncService.onTasksChanged(() => void reload()), [reload]);
  return loaded;
}
