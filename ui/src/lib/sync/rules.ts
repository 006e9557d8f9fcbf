// Pure decisions of the cloud synchronisation: the records sent to the cloud, the fields copied
// each way, the comparison of update times and the detection of local changes. No I/O here, so
// every rule can be tested with plain objects.
import { realBestProfit } from '../profit';

/** A local task as the local store returns it (snake_case keys). */
export interface SyncLocalTask {
  id: number;
  cloud_id: number | null;
  name: string;
  description?: string | null;
  ea_name: string;
  ea_file?: string | null;
  symbol: string;
  timeframe: string;
  date_from?: string | null;
  date_to?: string | null;
  initial_deposit?: number | null;
  parameters?: string | null;
  param_ranges?: string | null;
  optimization_algorithm?: string | null;
  optimization_config?: string | null;
  status: string;
  progress?: number | null;
  current_iteration?: number | null;
  total_iterations?: number | null;
  best_profit?: number | null;
  best_parameters?: string | null;
  error_message?: string | null;
  ai_enhanced?: boolean | null;
  llm_provider?: string | null;
  sync_status: string;
  created_at?: string;
  updated_at?: string;
}

/** A local backtest result (snake_case keys). */
export interface SyncLocalResult {
  id: number;
  task_id: number;
  parameters?: string | null;
  profit: number;
  profit_percent?: number | null;
  total_trades: number;
  win_rate: number;
  max_drawdown: number;
  drawdown_percent?: number | null;
  sharpe_ratio?: number | null;
  profit_factor?: number | null;
  sync_status: string;
}

/** A cloud task as the server lists it; only the fields the synchronisation reads. */
export type CloudTask = Record<string, unknown> & { id?: number; updated_at?: string; status?: string };

type Json = unknown;

/** Parses a stored JSON text; an empty or missing text is an empty object. Throws on bad JSON. */
export function parseJsonOrEmpty(text: string | null | undefined): Json {
  if (text === null || text === undefined || text === '') return {};
  return JSON.parse(text);
}

/** Writes a value as JSON text with object members in key order, so equal objects compare equal. */
export function canonicalJson(value: Json): string {
  if (Array.isArray(value)) return `[${value.map(canonicalJson).join(',')}]`;
  if (value !== null && typeof value === 'object') {
    const obj = value as Record<string, Json>;
    const keys = Object.keys(obj)
      .filter((k) => obj[k] !== undefined)
      .sort();
    return `{${keys.map((k) => `${JSON.stringify(k)}:${canonicalJson(obj[k])}`).join(',')}}`;
  }
  return JSON.stringify(value ?? null);
}

/** Body of POST /tasks built from a local task. */
export function buildCloudTaskRecord(task: SyncLocalTask): Record<string, unknown> {
  return {
    name: task.name,
    description: task.description,
    ea_name: task.ea_name,
    ea_file: task.ea_file,
    symbol: task.symbol,
    timeframe: task.timeframe,
    date_from: task.date_from || '2024-01-01',
    date_to: task.date_to || '2024-12-31',
    initial_deposit: task.initial_deposit,
    parameters: parseJsonOrEmpty(task.parameters),
    param_ranges: parseJsonOrEmpty(task.param_ranges),
    optimization_algorithm: task.optimization_algorithm,
    optimization_config: parseJsonOrEmpty(task.optimization_config),
    schedule: { type: 'once' },
    ai_enhanced: Boolean(task.ai_enhanced),
    llm_provider: task.llm_provider ?? null,
  };
}

/**
 * Body of POST /tasks/{cloud_id}/backtest, with the stored values (null where the report had
 * none). The store keeps the win rate as winning trades over all trades times 100, so the winning
 * and losing trade counts are recovered from it exactly.
 */
export function buildCloudResultRecord(result: SyncLocalResult): Record<string, unknown> {
  const total = result.total_trades;
  const wins = total > 0 ? Math.round((total * result.win_rate) / 100) : 0;
  return {
    parameters: parseJsonOrEmpty(result.parameters),
    profit: result.profit,
    profit_percent: result.profit_percent ?? null,
    drawdown: result.max_drawdown,
    drawdown_percent: result.drawdown_percent ?? null,
    win_rate: result.win_rate,
    total_trades: result.total_trades,
    profit_trades: wins,
    loss_trades: total - wins,
    sharpe_ratio: result.sharpe_ratio ?? null,
    profit_factor: result.profit_factor ?? null,
  };
}

/** A time text as milliseconds (the local store's text is read as local time); missing is 0. */
export function timeOf(text: string | null | undefined): number {
  if (!text) return 0;
  // "YYYY-MM-DD HH:MM:SS" without a zone: the web view reads the T form as local time.
  const local = /^(\d{4}-\d{2}-\d{2}) (\d{2}:\d{2}(:\d{2}(\.\d+)?)?)$/.exec(text);
  return Date.parse(local ? `${local[1]}T${local[2]}` : text);
}

/**
 * Which side is newer: 1 cloud, -1 local, 0 equal or either unreadable. The local store writes
 * whole seconds, so its time stands for anything within that second: a cloud time inside it is
 * not newer (a task linked right after its upload is not "older" than its fresh cloud copy).
 */
export function newerSide(localUpdatedAt: string | undefined, cloudUpdatedAt: unknown): -1 | 0 | 1 {
  const l = timeOf(localUpdatedAt);
  const c = timeOf(typeof cloudUpdatedAt === 'string' ? cloudUpdatedAt : undefined);
  if (Number.isNaN(l) || Number.isNaN(c)) return 0;
  if (c >= l + 1000) return 1;
  if (l > c) return -1;
  return 0;
}

/** The status fields written locally from a cloud task (arguments of `updateTaskStatus`). */
export interface StatusFields {
  taskId: number;
  status: string;
  progress: number;
  currentIteration: number;
  bestProfit?: number | null;
  bestParameters?: string | null;
}

function toInt(value: unknown): number {
  const n = typeof value === 'number' ? value : Number(value);
  return Number.isFinite(n) ? Math.trunc(n) : 0;
}

/**
 * The status fields a cloud task gives a local task. "running" is never imported: a run belongs to
 * the program that runs it, so the local status is kept then.
 */
export function cloudToLocalFields(localId: number, localStatus: string, cloud: CloudTask): StatusFields {
  const cloudStatus = typeof cloud.status === 'string' && cloud.status !== '' ? cloud.status : 'pending';
  const best = cloud.best_parameters;
  return {
    taskId: localId,
    status: cloudStatus === 'running' ? localStatus : cloudStatus,
    progress: toInt(cloud.progress ?? 0),
    currentIteration: toInt(cloud.current_iteration ?? 0),
    bestProfit: typeof cloud.best_profit === 'number' ? cloud.best_profit : null,
    bestParameters: best === null || best === undefined ? null : JSON.stringify(best),
  };
}

function objectOrEmpty(value: unknown): unknown {
  return value === null || value === undefined ? {} : value;
}

function present(v: unknown): boolean {
  return v !== undefined;
}


/**
 * The PATCH body for a local task that is newer than its cloud copy: only the fields that differ.
 * Objects are compared by their members, not by the order in which they were written.
 */
export function diffLocalToCloud(local: SyncLocalTask, cloud: CloudTask): Record<string, unknown> {
  const out: Record<string, unknown> = {};
  if (local.name && local.name !== cloud.name) out.name = local.name;
  if ((local.description ?? '') !== ((cloud.description as string | null | undefined) ?? '')) {
    out.description = local.description ?? '';
  }
  for (const key of ['param_ranges', 'optimization_config', 'best_parameters'] as const) {
    const text = local[key];
    if (!text) continue;
    const parsed = JSON.parse(text);
    if (canonicalJson(parsed) !== canonicalJson(objectOrEmpty(cloud[key]))) out[key] = parsed;
  }
  if (local.status && local.status !== cloud.status) out.status = local.status;
  for (const key of ['progress', 'current_iteration', 'total_iterations'] as const) {
    const v = local[key];
    if (present(v) && v !== null && v !== cloud[key]) out[key] = v;
  }
  if (present(local.best_profit) && realBestProfit(local.best_profit) !== (cloud.best_profit ?? null)) {
    out.best_profit = realBestProfit(local.best_profit);
  }
  if (local.error_message && local.error_message !== cloud.error_message) out.error_message = local.error_message;
  return out;
}

/** Best parameters for comparison: none and an empty object are alike. */
function bestKey(text: string | null | undefined): string | null {
  if (!text) return null;
  const key = canonicalJson(JSON.parse(text));
  return key === '{}' ? null : key;
}

/**
 * Whether a task marked synced has changed locally since: its status fields (the ones that travel
 * both ways) differ from the cloud copy's. A cloud copy in "running" is left alone, as the run is
 * another program's.
 */
export function changedSinceSync(local: SyncLocalTask, cloud: CloudTask): boolean {
  if (cloud.status === 'running' || local.status === 'running') return false;
  const want = cloudToLocalFields(local.id, local.status, cloud);
  const localBest = bestKey(local.best_parameters);
  const cloudBest = bestKey(want.bestParameters);
  return (
    local.status !== want.status ||
    toInt(local.progress ?? 0) !== want.progress ||
    toInt(local.current_iteration ?? 0) !== want.currentIteration ||
    realBestProfit(local.best_profit) !== want.bestProfit ||
    localBest !== cloudBest
  );
}

/** Arguments of the local store's task creation from a cloud task. */
export function cloudToLocalCreate(cloud: CloudTask): Record<string, unknown> {
  const jsonText = (v: unknown) => JSON.stringify(v === null || v === undefined ? {} : v);
  return {
    name: cloud.name,
    ea_name: cloud.ea_name,
    ea_file: cloud.ea_file,
    symbol: cloud.symbol,
    timeframe: cloud.timeframe,
    param_ranges: jsonText(cloud.param_ranges),
    optimization_algorithm: cloud.optimization_algorithm,
    optimization_config: jsonText(cloud.optimization_config),
    description: cloud.description,
    date_from: cloud.date_from,
    date_to: cloud.date_to,
    initial_deposit: cloud.initial_deposit,
    parameters: jsonText(cloud.parameters),
    ai_enhanced: cloud.ai_enhanced,
    llm_provider: cloud.llm_provider,
  };
}

/** The list of cloud tasks in a GET /tasks envelope's data: the list itself, else its items. */
export function cloudTaskList(data: unknown): CloudTask[] {
  if (Array.isArray(data)) return data as CloudTask[];
  if (data && typeof data === 'object' && Array.isArray((data as { items?: unknown }).items)) {
    return (data as { items: CloudTask[] }).items;
  }
  return [];
}

/**
 * Whether an unlinked local task is the local copy of `cloud` that a download created but could
 * not link (the page went away between the two steps): never uploaded, made after the cloud
 * task, and alike in every field the download copies.
 */
export function isUnlinkedCopyOf(local: SyncLocalTask, cloud: CloudTask): boolean {
  if (local.cloud_id !== null && local.cloud_id !== undefined) return false;
  if (local.sync_status !== 'local') return false;
  const createdAt = typeof cloud.created_at === 'string' ? timeOf(cloud.created_at) : NaN;
  if (Number.isNaN(createdAt) || timeOf(local.created_at) + 1000 <= createdAt) return false;
  const want = cloudToLocalCreate(cloud);
  const same = (a: unknown, b: unknown) => (a ?? '') === (b ?? '');
  const sameJson = (a: unknown, b: unknown) =>
    canonicalJson(parseJsonOrEmpty(a as string)) === canonicalJson(parseJsonOrEmpty(b as string));
  return (
    same(local.name, want.name) &&
    same(local.ea_name, want.ea_name) &&
    same(local.symbol, want.symbol) &&
    same(local.timeframe, want.timeframe) &&
    same(local.date_from, want.date_from) &&
    same(local.date_to, want.date_to) &&
    sameJson(local.param_ranges, want.param_ranges) &&
    sameJson(local.optimization_config, want.optimization_config)
  );
}
