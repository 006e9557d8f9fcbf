// Benchmark of the cloud synchronisation against a running quorvex-cloud (not a test): uploads
// TASKS local tasks that have already run (each becomes a POST and a PATCH), then RESULTS backtest
// results spread over them, then downloads every cloud task into an empty local store, and
// checks that the cloud and the local stores end alike. The local store is an in-memory stand-in
// for the native one, so the figures are the synchronisation's and the server's.
// Run through sync_bench.sh, which starts the server: BASE=http://127.0.0.1:PORT.
import { apiClient } from '../../ui/src/lib/api/client';
import { useAppStore } from '../../ui/src/lib/store';
import { SyncEngine, type SyncCloud, type SyncLocalStore } from '../../ui/src/lib/sync/engine';
import type { SyncLocalResult, SyncLocalTask } from '../../ui/src/lib/sync/rules';

const BASE = process.env.BASE ?? 'http://127.0.0.1:8000';
const TASKS = Number(process.env.TASKS ?? 1000);
const RESULTS = Number(process.env.RESULTS ?? 20000);

/** The local store's operations on plain arrays, with the native store's sync-status rules. */
class MemoryStore implements SyncLocalStore {
  tasks: SyncLocalTask[] = [];
  results: SyncLocalResult[] = [];
  private nextId = 1;
  private nextResult = 1;
  private stamp = 0;

  /** A store time after every earlier one, in the native store's text form. */
  now(): string {
    this.stamp += 1;
    return new Date(Date.UTC(2025, 0, 1) + this.stamp * 1000).toISOString().replace('T', ' ').slice(0, 19);
  }

  addTask(fields: Partial<SyncLocalTask>): SyncLocalTask {
    const at = this.now();
    const task = {
      id: this.nextId++, cloud_id: null, name: 'task', description: '', ea_name: 'BenchEA', symbol: 'EURUSD',
      timeframe: 'H1', param_ranges: '{"P":{"min":1,"max":9,"step":1}}', optimization_algorithm: 'genetic',
      optimization_config: '{"max_iterations":5,"population_size":4}', status: 'pending', progress: 0,
      current_iteration: 0, best_profit: null, best_parameters: null, sync_status: 'local', created_at: at, updated_at: at,
      ...fields,
    } as SyncLocalTask;
    this.tasks.push(task);
    return task;
  }

  addResult(taskId: number, i: number): void {
    this.results.push({
      id: this.nextResult++, task_id: taskId, iteration: i, parameters: `{"P":"${(i % 9) + 1}"}`, profit: 10 * i - 50,
      total_trades: 20 + i, win_rate: 55, max_drawdown: 120.5, drawdown_percent: 1.2, profit_percent: 0.4,
      sharpe_ratio: 1.1, profit_factor: 1.3, sync_status: 'local',
    } as unknown as SyncLocalResult);
  }

  async getUnsyncedTasks() {
    return this.tasks.filter((t) => t.sync_status === 'local' || t.sync_status === 'modified').map((t) => ({ ...t }));
  }
  async listTasks(limit: number, offset: number) {
    return [...this.tasks].reverse().slice(offset, limit < 0 ? undefined : offset + limit).map((t) => ({ ...t }));
  }
  async getTask(id: number) {
    const t = this.tasks.find((x) => x.id === id);
    return t ? { ...t } : null;
  }
  async createTask(fields: Record<string, unknown>) {
    return this.addTask(fields as Partial<SyncLocalTask>).id;
  }
  private task(id: number): SyncLocalTask {
    const t = this.tasks.find((x) => x.id === id);
    if (!t) throw new Error(`no task ${id}`);
    return t;
  }
  async updateTaskCloudId(taskId: number, cloudId: number) {
    Object.assign(this.task(taskId), { cloud_id: cloudId, sync_status: 'synced', updated_at: this.now() });
  }
  async updateTaskSyncStatus(taskId: number, syncStatus: string) {
    Object.assign(this.task(taskId), { sync_status: syncStatus, updated_at: this.now() });
  }
  async updateTaskStatus(f: { taskId: number; status: string; progress: number; currentIteration: number; bestProfit?: number | null; bestParameters?: string | null }) {
    Object.assign(this.task(f.taskId), {
      status: f.status, progress: f.progress, current_iteration: f.currentIteration,
      best_profit: f.bestProfit ?? null, best_parameters: f.bestParameters ?? null, updated_at: this.now(),
    });
  }
  async getUnsyncedBacktestResults() {
    return this.results.filter((r) => r.sync_status === 'local').map((r) => ({ ...r }));
  }
  async updateBacktestSyncStatus(resultId: number, syncStatus: string) {
    const r = this.results.find((x) => x.id === resultId);
    if (r) r.sync_status = syncStatus;
  }
}

/** The cloud calls as the pages make them: the shared client, one per engine operation. */
const cloud: SyncCloud = {
  getTasks: (page) => apiClient.getTasks(page),
  getTask: (id) => apiClient.getTask(id),
  createTask: (record) => apiClient.createTask(record),
  updateTask: (id, fields) => apiClient.updateTask(id, fields),
  createBacktestResult: (taskId, record) => apiClient.createBacktestResult(taskId, record),
  health: () => apiClient.health(),
} as SyncCloud;

async function post(path: string, body: unknown): Promise<any> {
  const r = await fetch(`${BASE}/api/v1${path}`, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body) });
  return r.json();
}

const seconds = (from: number) => ((performance.now() - from) / 1000).toFixed(1);
const quiet = { log: () => undefined, warn: () => undefined, error: (...a: unknown[]) => console.error(...a) };

async function main(): Promise<void> {
  const user = `bench${Date.now()}`;
  await post('/auth/register', { username: user, email: `${user}@example.com`, password: 'bench1234x' });
  const login = await post('/auth/login', { username: user, password: 'bench1234x' });
  const token = login?.data?.access_token;
  if (typeof token !== 'string') throw new Error(`login failed: ${JSON.stringify(login)}`);
  useAppStore.setState({ token, settings: { ...useAppStore.getState().settings, apiUrl: BASE } });
  apiClient.setToken(token, null);

  const here = new MemoryStore();
  for (let i = 0; i < TASKS; i++) {
    here.addTask({ name: `bench ${i}`, status: 'completed', progress: 100, current_iteration: 5, best_profit: i, best_parameters: '{"P":"3"}' });
  }
  const engine = new SyncEngine({ local: here, cloud, token: () => token, log: quiet });

  let t0 = performance.now();
  const up = await engine.syncToCloud();
  const taskSeconds = seconds(t0);
  const unlinked = here.tasks.filter((t) => t.cloud_id === null).length;
  console.log(`upload: ${TASKS} tasks in ${taskSeconds} s (counts ${JSON.stringify(up)}, ${unlinked} without a cloud copy)`);

  const perTask = Math.ceil(RESULTS / TASKS);
  for (let i = 0; i < RESULTS; i++) here.addResult(here.tasks[Math.floor(i / perTask)].id, i % perTask);
  t0 = performance.now();
  const uploaded = await engine.syncBacktestResults();
  const resultSeconds = (performance.now() - t0) / 1000;
  console.log(`upload: ${RESULTS} results in ${resultSeconds.toFixed(1)} s (${(uploaded / resultSeconds).toFixed(1)}/s, ${uploaded} uploaded)`);

  const there = new MemoryStore();
  const fresh = new SyncEngine({ local: there, cloud, token: () => token, log: quiet });
  t0 = performance.now();
  const created = await fresh.syncFromCloud();
  console.log(`download: ${created} tasks in ${seconds(t0)} s`);

  const key = (t: SyncLocalTask) => `${t.cloud_id}|${t.name}|${t.status}|${t.progress}|${t.best_profit}`;
  const a = here.tasks.map(key).sort();
  const b = there.tasks.map(key).sort();
  const same = a.length === b.length && a.every((k, i) => k === b[i]);
  const stored = await apiClient.getBacktests();
  const storedCount = Array.isArray(stored.data) ? stored.data.length : (stored.data as { total?: number })?.total;
  console.log(`outcome: the downloaded copy ${same ? 'matches' : 'DIFFERS FROM'} the uploaded tasks; cloud results listed: ${storedCount}`);
  if (!same || unlinked > 0 || uploaded !== RESULTS) process.exitCode = 1;
}

main().catch((e) => {
  console.error(e);
  process.exitCode = 1;
});
