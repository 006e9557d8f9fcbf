// The dashboard's data: the figures over every stored task (a store query, not a loaded page),
// the newest tasks for the chart and the recent list, and the account's AI usage when signed in.
import { useEffect } from 'react';
import { apiClient } from '../../../lib/api/client';
import { LocalDbClient, type TaskStats } from '../../../lib/native/localStore';
import { syncService } from '../../../lib/sync/SyncService';
import type { LocalTask } from '../../../lib/types';
import { useLoad } from '../../../lib/useLoad';

/** The bar chart shows the best profits of up to this many of the newest tasks. */
export const CHART_TASKS = 20;

export interface AiUsage {
  calls: number;
  tokens: number;
}

export interface DashboardData {
  stats: TaskStats;
  newest: LocalTask[];
  usage: AiUsage | null;
}

async function readUsage(): Promise<AiUsage | null> {
  try {
    const reply = await apiClient.getAIUsage();
    return reply?.data ? { calls: Number(reply.data.calls) || 0, tokens: Number(reply.data.tokens) || 0 } : null;
  } catch {
    // The usage cards are optional: without an answer they are not shown.
    return null;
  }
}

export async function readDashboard(signedIn: boolean): Promise<DashboardData> {
  await LocalDbClient.init();
  const [stats, newest, usage] = await Promise.all([
    LocalDbClient.getTaskStats(),
    LocalDbClient.listTasks(CHART_TASKS, 0),
    signedIn ? readUsage() : Promise.resolve(null),
  ]);
  return { stats, newest: Array.isArray(newest) ? newest : [], usage };
}

/** The dashboard's data, read again whenever the synchronisation changed the stored tasks. */
export function useDashboardData(signedIn: boolean) {
  const loaded = useLoad(() => readDashboard(signedIn), [signedIn]);
  const { reload } = loaded;
  useEffect(() => syncService.onTasksChanged(() => void reload()), [reload]);
  return loaded;
}
