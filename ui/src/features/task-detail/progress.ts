// The progress events of a run as the run monitor reads them.

import { realBestProfit } from '../../lib/profit';
import type { OptimizationProgress } from '../../lib/types';

export type { OptimizationProgress };

/** Statuses with which a run ends. */
export const FINAL_STATUSES = new Set(['completed', 'failed', 'cancelled']);

/** The event's payload when it is a progress record of `taskId`, else none. */
export function progressForTask(payload: unknown, taskId: number): OptimizationProgress | null {
  let value = payload;
  if (typeof value === 'string') {
    try {
      value = JSON.parse(value);
    } catch {
      return null;
    }
  }
  if (typeof value !== 'object' || value === null) return null;
  const p = value as OptimizationProgress;
  return p.task_id === taskId && typeof p.status === 'string' ? p : null;
}

/** The task-row write that mirrors one event: the best values only when there is a best. */
export function rowWriteOf(p: OptimizationProgress) {
  const bestProfit = realBestProfit(p.best_profit);
  return {
    taskId: p.task_id,
    status: p.status,
    progress: Math.round(p.progress),
    currentIteration: Math.round(p.iteration),
    bestProfit,
    bestParameters: bestProfit === null || !p.best_parameters ? null : JSON.stringify(p.best_parameters),
  };
}
