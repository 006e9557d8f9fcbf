// What the results page shows: stored backtests of the newest tasks, best profit first, with
// a bound on how many it loads so that a large store does not freeze the page.

export interface ResultRow {
  id: number;
  task_id: number;
  iteration: number;
  parameters?: string | null;
  profit: number;
  total_trades: number;
  win_rate: number;
  max_drawdown: number;
  drawdown_percent?: number | null;
  sharpe_ratio?: number | null;
  profit_factor?: number | null;
  sync_status?: string | null;
}

/** Most results the page holds at once. */
export const MAX_LOADED_RESULTS = 20_000;

/** Best profit first; equal profits keep their loaded order (Array.prototype.sort is stable). */
export function sortByProfit<T extends { profit: number }>(rows: readonly T[]): T[] {
  const key = (r: T) => (Number.isFinite(r.profit) ? r.profit : -Infinity);
  return [...rows].sort((a, b) => key(b) - key(a));
}

export interface Loaded<T> {
  rows: T[];
  /** Results left out because the page's bound was reached. */
  capped: boolean;
}

/**
 * Loads the results of `taskIds` one task after the other (the newest task first), stopping at
 * `limit` rows, and sorts them.
 */
export async function loadResults<T extends { profit: number }>(
  taskIds: readonly number[],
  list: (taskId: number) => Promise<T[]>,
  limit = MAX_LOADED_RESULTS,
): Promise<Loaded<T>> {
  const all: T[] = [];
  let capped = false;
  for (const id of taskIds) {
    const rows = await list(id);
    const room = limit - all.length;
    if (rows.length > room) {
      all.push(...rows.slice(0, room));
      capped = true;
      break;
    }
    all.push(...rows);
  }
  // Timed for the page's benchmark (a performance entry, read by the window test).
  const started = performance.now();
  const sorted = sortByProfit(all);
  performance.measure?.('backtest-results:sort', { start: started, end: performance.now() });
  return { rows: sorted, capped };
}

/** The ticked rows still in the list, in list order. */
export function selectedInList<T extends { id: number }>(rows: readonly T[], selected: readonly number[]): T[] {
  const ticked = new Set(selected);
  return rows.filter((r) => ticked.has(r.id));
}

/** The name of a result's task, or "#" and its id when the task is not listed. */
export function taskLabel(names: ReadonlyMap<number, string>, taskId: number): string {
  return names.get(taskId) ?? `#${taskId}`;
}

/** The file name of one result's `.set` download. */
export function setFileName(taskName: string | undefined, taskId: number, iteration: number): string {
  return `${taskName ?? `task${taskId}`}_iter${iteration}.set`;
}

/** A stored parameters text as an object of texts; fails on text that is not a JSON object. */
export function parametersOf(text: string | null | undefined): Record<string, string> {
  if (!text) return {};
  const value = JSON.parse(text);
  if (typeof value !== 'object' || value === null || Array.isArray(value)) throw new Error('参数不是JSON对象');
  return Object.fromEntries(Object.entries(value).map(([k, v]) => [k, typeof v === 'string' ? v : JSON.stringify(v)]));
}

export function signedMoney(v: number): string {
  return `${v >= 0 ? '+' : ''}${v.toFixed(2)}`;
}

export function optionalFixed(v: number | null | undefined, digits = 2): string {
  return typeof v === 'number' && Number.isFinite(v) ? v.toFixed(digits) : '-';
}

/**
 * The maximum drawdown as money (`max_drawdown`, no "%") followed by its share of the balance in
 * brackets when the report gave one (`drawdown_percent`): "1881.91 (18.82%)".
 */
export function drawdownText(r: { max_drawdown: number; drawdown_percent?: number | null }): string {
  const money = Number.isFinite(r.max_drawdown) ? r.max_drawdown.toFixed(2) : '-';
  const pct = r.drawdown_percent;
  return typeof pct === 'number' && Number.isFinite(pct) && pct !== 0 ? `${money} (${pct.toFixed(2)}%)` : money;
}
