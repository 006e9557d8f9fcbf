// @vitest-environment node
// The synchronisation's decisions against an in-memory local store (which keeps update times the
// way the native store does: local-time text in whole seconds, bumped by every write) and an
// in-memory cloud (ISO times with milliseconds, bumped by every write).
import { describe, expect, it, vi } from 'vitest';
import { INSTANCE_ID_KEY, IN_FLIGHT, SyncEngine, type Envelope, type SyncCloud, type SyncLocalStore } from './engine';
import type { CloudTask, StatusFields, SyncLocalResult, SyncLocalTask } from './rules';

class Clock {
  now = new Date(2026, 0, 10, 12, 0, 0).getTime();
  advance(ms: number) {
    this.now += ms;
  }
  localText(): string {
    const d = new Date(this.now);
    const p = (n: number) => String(n).padStart(2, '0');
    return `${d.getFullYear()}-${p(d.getMonth() + 1)}-${p(d.getDate())} ${p(d.getHours())}:${p(d.getMinutes())}:${p(d.getSeconds())}`;
  }
  iso(): string {
    return new Date(this.now).toISOString();
  }
}

class FakeLocal implements SyncLocalStore {
  tasks: SyncLocalTask[] = [];
  results: SyncLocalResult[] = [];
  failStatusWrites = false;
  failNextLink = false;
  private next = 1;
  constructor(private clock: Clock) {}

  add(fields: Partial<SyncLocalTask>): SyncLocalTask {
    const t: SyncLocalTask = {
      id: this.next++,
      cloud_id: null,
      name: `task${this.next}`,
      description: '',
      ea_name: 'MyEA',
      ea_file: 'MyEA.ex5',
      symbol: 'EURUSD',
      timeframe: 'H1',
      date_from: '',
      date_to: '',
      initial_deposit: 10000,
      parameters: '',
      param_ranges: '{"a":{"min":1,"max":5,"step":1}}',
      optimization_algorithm: 'genetic',
      optimization_config: '{}',
      status: 'pending',
      progress: 0,
      current_iteration: 0,
      total_iterations: 0,
      best_profit: null,
      best_parameters: null,
      error_message: null,
      ai_enhanced: false,
      llm_provider: null,
      sync_status: 'local',
      created_at: this.clock.localText(),
      updated_at: this.clock.localText(),
      ...fields,
    };
    this.tasks.push(t);
    return t;
  }
  byId(id: number) {
    return this.tasks.find((t) => t.id === id);
  }
  private touch(t: SyncLocalTask) {
    t.updated_at = this.clock.localText();
  }
  async getUnsyncedTasks() {
    return this.tasks.filter((t) => t.sync_status !== 'synced').map((t) => ({ ...t }));
  }
  async listTasks(limit: number, offset: number) {
    return [...this.tasks].reverse().slice(offset, offset + limit).map((t) => ({ ...t }));
  }
  async getTask(id: number) {
    const t = this.byId(id);
    return t ? { ...t } : null;
  }
  async createTask(fields: Record<string, unknown>) {
    if (!fields.name) throw 'NOT NULL constraint failed: local_tasks.name';
    return this.add({ ...(fields as Partial<SyncLocalTask>), cloud_id: null, sync_status: 'local' }).id;
  }
  async updateTaskCloudId(taskId: number, cloudId: number) {
    if (this.failNextLink) {
      this.failNextLink = false;
      throw 'page went away';
    }
    const t = this.byId(taskId)!;
    t.cloud_id = cloudId;
    t.sync_status = 'synced';
    this.touch(t);
  }
  async updateTaskSyncStatus(taskId: number, status: string) {
    const t = this.byId(taskId)!;
    t.sync_status = status;
    this.touch(t);
  }
  async updateTaskStatus(f: StatusFields) {
    if (this.failStatusWrites) throw 'database is locked';
    const t = this.byId(f.taskId)!;
    Object.assign(t, {
      status: f.status,
      progress: f.progress,
      current_iteration: f.currentIteration,
      best_profit: f.bestProfit,
      best_parameters: f.bestParameters,
    });
    this.touch(t);
  }
  async getUnsyncedBacktestResults() {
    return this.results.filter((r) => r.sync_status === 'local').map((r) => ({ ...r }));
  }
  async updateBacktestSyncStatus(resultId: number, status: string) {
    this.results.find((r) => r.id === resultId)!.sync_status = status;
  }
}

class FakeCloud implements SyncCloud {
  tasks = new Map<number, CloudTask>();
  results: Array<{ taskId: number; record: Record<string, unknown> }> = [];
  created: Record<string, unknown>[] = [];
  patches: Array<{ id: number; fields: Record<string, unknown> }> = [];
  fail = new Set<string>();
  omitId = false;
  private next = 100;
  constructor(private clock: Clock) {}

  put(fields: Partial<CloudTask>): CloudTask {
    const t: CloudTask = {
      id: this.next++,
      name: 'cloud task',
      ea_name: 'CloudEA',
      symbol: 'GBPUSD',
      timeframe: 'M15',
      param_ranges: { b: { min: 1, max: 3, step: 1 } },
      optimization_config: {},
      status: 'pending',
      progress: 0,
      current_iteration: 0,
      best_profit: null,
      best_parameters: null,
      total_iterations: 0,
      error_message: null,
      description: '',
      created_at: this.clock.iso(),
      updated_at: this.clock.iso(),
      ...fields,
    };
    this.tasks.set(t.id as number, t);
    return t;
  }
  private guard(op: string) {
    if (this.fail.has(op)) throw new Error(`${op} failed`);
  }
  async getTasks(): Promise<Envelope> {
    this.guard('getTasks');
    return { code: 200, data: { items: [...this.tasks.values()].map((t) => ({ ...t })) } };
  }
  async getTask(id: number): Promise<Envelope> {
    this.guard('getTask');
    const t = this.tasks.get(id);
    if (!t) throw new Error('task not found');
    return { code: 200, data: { ...t } };
  }
  async createTask(record: Record<string, unknown>): Promise<Envelope> {
    this.guard('createTask');
    this.created.push(record);
    const t = this.put({ ...record, status: 'pending', progress: 0, best_profit: null });
    return { code: 200, data: this.omitId ? {} : { ...t } };
  }
  async updateTask(id: number, fields: Record<string, unknown>): Promise<Envelope> {
    this.guard('updateTask');
    this.patches.push({ id, fields });
    Object.assign(this.tasks.get(id)!, fields, { updated_at: this.clock.iso() });
    return { code: 200, data: this.tasks.get(id) };
  }
  async createBacktestResult(taskId: number, record: Record<string, unknown>): Promise<Envelope> {
    this.guard('createBacktestResult');
    this.results.push({ taskId, record });
    return { code: 200, data: { id: this.results.length } };
  }
}

function setup() {
  const clock = new Clock();
  const local = new FakeLocal(clock);
  const cloud = new FakeCloud(clock);
  const log = { log: vi.fn(), warn: vi.fn(), error: vi.fn() };
  let token: string | null = 'token';
  const engine = new SyncEngine({ local, cloud, token: () => token, log });
  return { clock, local, cloud, engine, log, signOut: () => (token = null) };
}

/** Uploads a local task and lets time pass, as after an earlier synchronisation. */
async function syncedPair(s: ReturnType<typeof setup>, fields: Partial<SyncLocalTask> = {}) {
  const task = s.local.add(fields);
  await s.engine.syncToCloud();
  s.clock.advance(5000);
  return { task: s.local.byId(task.id)!, cloud: s.cloud.tasks.get(s.local.byId(task.id)!.cloud_id!)! };
}

describe('upload of new local tasks', () => {
  it('sends the record with the default dates and links the returned id', async () => {
    const s = setup();
    const t = s.local.add({ date_from: '', date_to: '', parameters: '' });
    expect(await s.engine.syncToCloud()).toEqual({ synced: 1, failed: 0 });
    expect(s.cloud.created[0]).toMatchObject({
      date_from: '2024-01-01',
      date_to: '2024-12-31',
      parameters: {},
      param_ranges: { a: { min: 1, max: 5, step: 1 } },
      schedule: { type: 'once' },
      ai_enhanced: false,
    });
    expect(s.local.byId(t.id)).toMatchObject({ cloud_id: 100, sync_status: 'synced' });
  });

  it.each([
    ['a reply without an id', (s: ReturnType<typeof setup>) => (s.cloud.omitId = true)],
    ['a failing request', (s: ReturnType<typeof setup>) => s.cloud.fail.add('createTask')],
    ['stored JSON that does not parse', (s: ReturnType<typeof setup>) => (s.local.tasks[0].param_ranges = '{bad')],
  ])('counts %s as failed and leaves the task local', async (_name, breakIt) => {
    const s = setup();
    const t = s.local.add({});
    breakIt(s);
    expect(await s.engine.syncToCloud()).toEqual({ synced: 0, failed: 1 });
    expect(s.local.byId(t.id)).toMatchObject({ cloud_id: null, sync_status: 'local' });
  });

  it('sends the state of a task that already ran, so the fresh cloud copy cannot overwrite it', async () => {
    const s = setup();
    const t = s.local.add({ status: 'completed', progress: 100, best_profit: 812.5, best_parameters: '{"a":"3"}' });
    await s.engine.syncToCloud();
    const cloud = s.cloud.tasks.get(s.local.byId(t.id)!.cloud_id!)!;
    expect(cloud).toMatchObject({ status: 'completed', progress: 100, best_profit: 812.5, best_parameters: { a: '3' } });
    // A later download finds both sides alike and keeps the local state.
    s.clock.advance(3000);
    await s.engine.syncFromCloud();
    expect(s.local.byId(t.id)).toMatchObject({ status: 'completed', best_profit: 812.5, sync_status: 'synced' });
  });
});

describe('tasks with a cloud copy', () => {
  it.each([
    ['a timer tick', (e: SyncEngine) => e.tick()],
    ['the Sync button', (e: SyncEngine) => e.syncToCloud()],
  ])('a local change to a synced task is noticed and uploaded again by %s', async (_n, run) => {
    const s = setup();
    const { task } = await syncedPair(s);
    await s.local.updateTaskStatus({
      taskId: task.id,
      status: 'completed',
      progress: 100,
      currentIteration: 10,
      bestProfit: 40.25,
      bestParameters: '{"a":"2"}',
    });
    s.clock.advance(2000);
    await run(s.engine);
    expect(s.cloud.tasks.get(task.cloud_id!)).toMatchObject({
      status: 'completed',
      progress: 100,
      current_iteration: 10,
      best_profit: 40.25,
      best_parameters: { a: '2' },
    });
    expect(s.local.byId(task.id)!.sync_status).toBe('synced');
  });

  it('a newer cloud copy is applied locally and no PATCH goes back', async () => {
    const s = setup();
    const { task, cloud } = await syncedPair(s);
    Object.assign(cloud, { status: 'completed', progress: 100, best_profit: 7, best_parameters: { a: '4' }, updated_at: s.clock.iso() });
    s.clock.advance(2000);
    const patchesBefore = s.cloud.patches.length;
    await s.engine.tick();
    await s.engine.tick();
    expect(s.local.byId(task.id)).toMatchObject({ status: 'completed', progress: 100, best_profit: 7, best_parameters: '{"a":"4"}', sync_status: 'synced' });
    expect(s.cloud.patches.length).toBe(patchesBefore);
  });

  it('the newer side wins when both changed', async () => {
    const s = setup();
    const { task, cloud } = await syncedPair(s);
    Object.assign(cloud, { status: 'failed', updated_at: s.clock.iso() });
    s.clock.advance(3000);
    await s.local.updateTaskStatus({ taskId: task.id, status: 'completed', progress: 100, currentIteration: 3, bestProfit: 9 });
    await s.local.updateTaskSyncStatus(task.id, 'modified');
    s.clock.advance(1000);
    await s.engine.tick();
    expect(s.cloud.tasks.get(task.cloud_id!)).toMatchObject({ status: 'completed', best_profit: 9 });
    expect(s.local.byId(task.id)).toMatchObject({ status: 'completed', sync_status: 'synced' });
  });

  it('a task running locally is never overwritten and is uploaded only after its run', async () => {
    const s = setup();
    const { task, cloud } = await syncedPair(s);
    await s.local.updateTaskStatus({ taskId: task.id, status: 'running', progress: 30, currentIteration: 3 });
    await s.local.updateTaskSyncStatus(task.id, 'modified');
    s.clock.advance(2000);
    Object.assign(cloud, { status: 'cancelled', progress: 0, updated_at: s.clock.iso() });
    s.clock.advance(2000);
    expect(await s.engine.syncToCloud()).toEqual({ synced: 0, failed: 0 });
    await s.engine.syncFromCloud();
    expect(s.local.byId(task.id)).toMatchObject({ status: 'running', progress: 30, sync_status: 'modified' });
    expect(s.cloud.patches).toEqual([]);
  });

  it('"running" is never imported from the cloud, and a running cloud copy gets no PATCH', async () => {
    const s = setup();
    const { task, cloud } = await syncedPair(s);
    Object.assign(cloud, { status: 'running', progress: 50, updated_at: s.clock.iso() });
    s.clock.advance(2000);
    await s.engine.tick();
    expect(s.local.byId(task.id)).toMatchObject({ status: 'pending', progress: 50 });
    await s.local.updateTaskSyncStatus(task.id, 'modified');
    s.clock.advance(2000);
    await s.engine.syncToCloud();
    expect(s.cloud.patches).toEqual([]);
    expect(s.local.byId(task.id)!.sync_status).toBe('modified');
  });

  it('a notification\'s partial write is replaced by the cloud state, so nothing is sent back', async () => {
    const s = setup();
    const { task, cloud } = await syncedPair(s);
    Object.assign(cloud, { status: 'failed', progress: 40, current_iteration: 2, best_profit: -7.5, best_parameters: { a: '1' }, updated_at: s.clock.iso() });
    s.clock.advance(2000);
    // What the failure notification writes: progress 0 and no best values.
    await s.local.updateTaskStatus({ taskId: task.id, status: 'failed', progress: 0, currentIteration: 0, bestProfit: null, bestParameters: null });
    await s.engine.refreshFromCloud(task.id, task.cloud_id!);
    s.clock.advance(2000);
    const patches = s.cloud.patches.length;
    await s.engine.syncToCloud();
    await s.engine.tick();
    expect(s.cloud.patches.length).toBe(patches);
    expect(s.local.byId(task.id)).toMatchObject({ status: 'failed', progress: 40, best_profit: -7.5, best_parameters: '{"a":"1"}', sync_status: 'synced' });
    expect(cloud).toMatchObject({ progress: 40, best_profit: -7.5 });
  });

  it('equal update times copy nothing, mark the task synced and count it nowhere', async () => {
    const s = setup();
    const { task, cloud } = await syncedPair(s);
    await s.local.updateTaskSyncStatus(task.id, 'modified');
    cloud.updated_at = s.clock.iso();
    s.local.byId(task.id)!.description = 'changed locally';
    // Nothing moved either way: the toast must not count it as synced.
    expect(await s.engine.syncToCloud()).toEqual({ synced: 0, failed: 0 });
    expect(s.cloud.patches).toEqual([]);
    expect(s.local.byId(task.id)!.sync_status).toBe('synced');
  });

  it.each([
    ['the PATCH fails', (s: ReturnType<typeof setup>) => s.cloud.fail.add('updateTask'), 'local'],
    ['the cloud copy was deleted', (s: ReturnType<typeof setup>, id: number) => s.cloud.tasks.delete(id), 'local'],
    ['the cloud copy cannot be read', (s: ReturnType<typeof setup>) => s.cloud.fail.add('getTask'), 'local'],
    ['the local write of a newer cloud copy fails', (s: ReturnType<typeof setup>) => (s.local.failStatusWrites = true), 'cloud'],
  ])('stays modified and counts as failed when %s', async (_name, breakIt, newer) => {
    const s = setup();
    const { task, cloud } = await syncedPair(s);
    if (newer === 'cloud') {
      Object.assign(cloud, { status: 'completed', updated_at: s.clock.iso() });
      s.clock.advance(1000);
      s.local.byId(task.id)!.updated_at = '2026-01-01 00:00:00';
    } else {
      Object.assign(s.local.byId(task.id)!, { description: 'edited', updated_at: s.clock.localText() });
    }
    s.local.byId(task.id)!.sync_status = 'modified';
    breakIt(s, task.cloud_id!);
    expect(await s.engine.syncToCloud()).toEqual({ synced: 0, failed: 1 });
    expect(s.local.byId(task.id)).toMatchObject({ sync_status: 'modified', id: task.id });
  });
});

describe('download of cloud tasks', () => {
  it('creates a cloud task locally once, whatever runs at the same time and however many local tasks exist', async () => {
    const s = setup();
    for (let i = 0; i < 1005; i++) s.local.add({ sync_status: 'synced', cloud_id: 5000 + i });
    const oldest = s.local.tasks[0];
    const c = s.cloud.put({ name: 'from cloud' });
    s.cloud.tasks.set(oldest.cloud_id!, { ...s.cloud.put({}), id: oldest.cloud_id!, updated_at: '2020-01-01T00:00:00Z' });
    const runs = await Promise.all([s.engine.tick(), s.engine.syncFromCloud(), s.engine.tick(), s.engine.syncToCloud()]);
    await s.engine.syncFromCloud();
    expect(runs[1]).toBe(0);
    const copies = s.local.tasks.filter((t) => t.cloud_id === c.id);
    expect(copies).toHaveLength(1);
    expect(copies[0]).toMatchObject({ name: 'from cloud', ea_name: 'CloudEA', sync_status: 'synced', param_ranges: '{"b":{"min":1,"max":3,"step":1}}' });
    expect(s.local.tasks.filter((t) => t.cloud_id === oldest.cloud_id)).toHaveLength(1);
  });

  it('links the unlinked copy an interrupted download left instead of making another', async () => {
    const s = setup();
    const own = s.local.add({ name: 'from cloud', ea_name: 'CloudEA', symbol: 'GBPUSD', timeframe: 'M15', param_ranges: '{"b":{"min":1,"max":3,"step":1}}', date_from: null, date_to: null, optimization_config: '{}' });
    s.clock.advance(5000);
    const c = s.cloud.put({ name: 'from cloud' });
    s.clock.advance(5000);
    s.local.failNextLink = true;
    await s.engine.syncFromCloud();
    s.clock.advance(5000);
    await s.engine.syncFromCloud();
    await s.engine.syncFromCloud();
    const copies = s.local.tasks.filter((t) => t.name === 'from cloud');
    // The user's own older task stays apart; the download's copy is linked once.
    expect(copies).toHaveLength(2);
    expect(s.local.byId(own.id)).toMatchObject({ cloud_id: null, sync_status: 'local' });
    expect(copies.filter((t) => t.cloud_id === c.id)).toHaveLength(1);
  });

  it('makes the local copies oldest first, so the newest cloud task is the newest here', async () => {
    const s = setup();
    // The server lists newest first; all copies are made within one second here.
    s.cloud.getTasks = async () => ({
      code: 200,
      data: [...s.cloud.tasks.values()].sort((x, y) => (y.id as number) - (x.id as number)).map((t) => ({ ...t })),
    });
    for (let i = 0; i < 30; i++) s.cloud.put({ name: `c${i}` });
    expect(await s.engine.syncFromCloud()).toBe(30);
    const byLocalId = [...s.local.tasks].sort((x, y) => y.id - x.id).map((t) => t.name);
    expect(byLocalId).toEqual(Array.from({ length: 30 }, (_, i) => `c${29 - i}`));
  });

  it('brings a task that ran elsewhere down with its state, never as running', async () => {
    const s = setup();
    const done = s.cloud.put({ name: 'done', status: 'completed', progress: 100, best_profit: 55, best_parameters: { b: '2' } });
    const busy = s.cloud.put({ name: 'busy', status: 'running', progress: 40 });
    expect(await s.engine.syncFromCloud()).toBe(2);
    expect(s.local.tasks.find((t) => t.cloud_id === done.id)).toMatchObject({ status: 'completed', best_profit: 55, best_parameters: '{"b":"2"}' });
    expect(s.local.tasks.find((t) => t.cloud_id === busy.id)).toMatchObject({ status: 'pending', progress: 40 });
  });

  it('skips a cloud task the local store refuses and goes on', async () => {
    const s = setup();
    s.cloud.put({ name: '' });
    s.cloud.put({ name: 'good' });
    expect(await s.engine.syncFromCloud()).toBe(1);
    expect(s.local.tasks.map((t) => t.name)).toEqual(['good']);
  });

  it('returns 0 and touches nothing when the listing fails or no one is signed in', async () => {
    const s = setup();
    s.cloud.put({});
    s.cloud.fail.add('getTasks');
    expect(await s.engine.syncFromCloud()).toBe(0);
    s.cloud.fail.clear();
    s.signOut();
    expect(await s.engine.syncFromCloud()).toBe(0);
    expect(await s.engine.syncToCloud()).toEqual({ synced: 0, failed: 0 });
    expect(s.local.tasks).toEqual([]);
  });
});

describe('results', () => {
  const result = (id: number, taskId: number): SyncLocalResult => ({
    id,
    task_id: taskId,
    parameters: '{"a":"1"}',
    profit: 120.5,
    profit_percent: 1.205,
    total_trades: 40,
    win_rate: 62.5,
    max_drawdown: 80,
    drawdown_percent: 0.8,
    sharpe_ratio: 1.4,
    profit_factor: null,
    sync_status: 'local',
  });

  it('uploads the stored values and leaves results of tasks without a cloud copy local', async () => {
    const s = setup();
    const { task } = await syncedPair(s);
    const alone = s.local.add({});
    s.cloud.fail.add('createTask');
    s.local.results.push(result(1, task.id), result(2, alone.id));
    expect(await s.engine.syncToCloud()).toEqual({ synced: 1, failed: 1 });
    expect(s.cloud.results).toEqual([
      {
        taskId: task.cloud_id,
        record: {
          parameters: { a: '1' },
          profit: 120.5,
          profit_percent: 1.205,
          drawdown: 80,
          drawdown_percent: 0.8,
          win_rate: 62.5,
          total_trades: 40,
          profit_trades: 25,
          loss_trades: 15,
          sharpe_ratio: 1.4,
          profit_factor: null,
        },
      },
    ]);
    expect(s.local.results.map((r) => r.sync_status)).toEqual(['synced', 'local']);
  });

  it('a failed result upload stays local and is counted as failed', async () => {
    const s = setup();
    const { task } = await syncedPair(s);
    s.local.results.push(result(1, task.id));
    s.cloud.fail.add('createBacktestResult');
    expect(await s.engine.syncToCloud()).toEqual({ synced: 0, failed: 1 });
    expect(s.local.results[0].sync_status).toBe('local');
  });
});

describe('uploads interrupted before the local mark', () => {
  /** A cloud that answers a repeated Idempotency-Key with its first reply, as the server does. */
  class KeyedCloud extends FakeCloud {
    private replies = new Map<string, Envelope>();
    keys: Array<string | undefined> = [];
    private async once(key: string | undefined, run: () => Promise<Envelope>): Promise<Envelope> {
      this.keys.push(key);
      const kept = key === undefined ? undefined : this.replies.get(key);
      if (kept) return kept;
      const reply = await run();
      if (key !== undefined) this.replies.set(key, reply);
      return reply;
    }
    async createTask(record: Record<string, unknown>, key?: string) {
      return this.once(key, () => super.createTask(record));
    }
    async createBacktestResult(taskId: number, record: Record<string, unknown>, key?: string) {
      return this.once(key, () => super.createBacktestResult(taskId, record));
    }
  }

  /** A local store with settings; `program()` is one page load of the program over it. */
  function keyedSetup() {
    const clock = new Clock();
    const local = new FakeLocal(clock);
    const settings = new Map<string, string>();
    Object.assign(local, {
      getSetting: async (k: string) => settings.get(k) ?? null,
      setSetting: async (k: string, v: string) => void settings.set(k, v),
    });
    const cloud = new KeyedCloud(clock);
    const log = { log: vi.fn(), warn: vi.fn(), error: vi.fn() };
    const program = () => new SyncEngine({ local, cloud, token: () => 'token', log });
    return { clock, local, cloud, settings, program };
  }

  const result = (id: number, taskId: number): SyncLocalResult =>
    ({ id, task_id: taskId, iteration: 0, parameters: `{"n":"${id}"}`, profit: id, total_trades: 4, win_rate: 50, max_drawdown: 1, sync_status: 'local' }) as SyncLocalResult;

  it('a page load that ends between the server\'s write and the local mark stores each result once', async () => {
    const s = keyedSetup();
    const task = s.local.add({});
    for (let i = 1; i <= 20; i++) s.local.results.push(result(i, task.id));
    // The first page load: the task is created, then the page goes before it is linked.
    s.local.failNextLink = true;
    expect(await s.program().syncToCloud()).toMatchObject({ failed: 1 });
    expect(s.cloud.tasks.size).toBe(1);
    // The next page load links it; its results reach the server, but the page goes before
    // half of them are marked.
    const mark = s.local.updateBacktestSyncStatus.bind(s.local);
    let marks = 0;
    s.local.updateBacktestSyncStatus = async (id, status) => {
      if (++marks > 10) throw 'page went away';
      return mark(id, status);
    };
    await s.program().syncToCloud();
    expect(s.cloud.results).toHaveLength(20);
    s.local.updateBacktestSyncStatus = mark;
    // A third page load repeats what was not marked, and the server answers it once.
    await s.program().syncToCloud();
    expect(s.cloud.tasks.size).toBe(1);
    expect(s.cloud.results).toHaveLength(20);
    expect(s.local.results.every((r) => r.sync_status === 'synced')).toBe(true);
    expect(s.local.byId(task.id)!.cloud_id).toBe([...s.cloud.tasks.keys()][0]);
    const instance = s.settings.get(INSTANCE_ID_KEY)!;
    expect(instance).toMatch(/^[0-9a-f]{32}$/);
    expect(s.cloud.keys).toContain(`result:${instance}:${task.cloud_id ?? s.local.byId(task.id)!.cloud_id}:1`);
  });

  it('another store\'s result with the same local id is stored as its own', async () => {
    const first = keyedSetup();
    const second = keyedSetup();
    // Both stores upload to one account: the second shares the first's cloud.
    Object.assign(second, { cloud: first.cloud });
    const program2 = () => new SyncEngine({ local: second.local, cloud: first.cloud, token: () => 'token', log: { log: vi.fn(), warn: vi.fn(), error: vi.fn() } });
    const a = first.local.add({});
    const b = second.local.add({});
    first.local.results.push(result(1, a.id));
    second.local.results.push(result(1, b.id));
    await first.program().syncToCloud();
    await program2().syncToCloud();
    expect(first.cloud.tasks.size).toBe(2);
    expect(first.cloud.results).toHaveLength(2);
    expect(first.settings.get(INSTANCE_ID_KEY)).not.toBe(second.settings.get(INSTANCE_ID_KEY));
  });
});

describe('timer', () => {
  it('runs download and upload every period until stopped', async () => {
    vi.useFakeTimers();
    try {
      const s = setup();
      s.local.add({});
      s.engine.startAutoSync(1000);
      await vi.advanceTimersByTimeAsync(999);
      expect(s.cloud.created).toHaveLength(0);
      await vi.advanceTimersByTimeAsync(1);
      expect(s.cloud.created).toHaveLength(1);
      s.engine.stopAutoSync();
      s.local.add({});
      await vi.advanceTimersByTimeAsync(5000);
      expect(s.cloud.created).toHaveLength(1);
    } finally {
      vi.useRealTimers();
    }
  });
});

describe('paging, requests under way and own writes', () => {
  /** A cloud that pages its list as the server does: `limit`/`offset` and the total. */
  class PagedCloud extends FakeCloud {
    pageCalls: Array<{ limit: number; offset: number } | undefined> = [];
    async getTasks(page?: { limit: number; offset: number }): Promise<Envelope & { total?: number }> {
      this.pageCalls.push(page);
      const all = [...this.tasks.values()].sort((a, b) => (b.id as number) - (a.id as number));
      const limit = Math.min(page?.limit ?? 50, 100); // the server's cap is below the page asked for
      const offset = page?.offset ?? 0;
      return { code: 200, data: { items: all.slice(offset, offset + limit).map((t) => ({ ...t })), total: all.length } };
    }
  }

  function pagedSetup() {
    const clock = new Clock();
    const local = new FakeLocal(clock);
    const cloud = new PagedCloud(clock);
    const engine = new SyncEngine({ local, cloud, token: () => 'token', log: { log: vi.fn(), warn: vi.fn(), error: vi.fn() } });
    return { clock, local, cloud, engine };
  }

  it('downloads every cloud task of a paged list, each once', async () => {
    const s = pagedSetup();
    for (let i = 0; i < 450; i++) s.cloud.put({ name: `c${i}` });
    expect(await s.engine.syncFromCloud()).toBe(450);
    expect(new Set(s.local.tasks.map((t) => t.cloud_id)).size).toBe(450);
    expect(s.cloud.pageCalls.map((p) => p?.offset)).toEqual([0, 100, 200, 300, 400]);
  });

  it('reads a list without a total once, as the whole list', async () => {
    const s = setup();
    for (let i = 0; i < 250; i++) s.cloud.put({ name: `c${i}` });
    const getTasks = vi.spyOn(s.cloud, 'getTasks');
    expect(await s.engine.syncFromCloud()).toBe(250);
    expect(getTasks).toHaveBeenCalledTimes(1);
  });

  it('keeps several requests under way, never more than the bound', async () => {
    const s = setup();
    for (let i = 0; i < 30; i++) s.local.add({ name: `t${i}` });
    let now = 0;
    let most = 0;
    const create = s.cloud.createTask.bind(s.cloud);
    s.cloud.createTask = async (record) => {
      most = Math.max(most, ++now);
      await new Promise((resolve) => setTimeout(resolve, 5));
      now--;
      return create(record);
    };
    expect(await s.engine.syncToCloud()).toEqual({ synced: 30, failed: 0 });
    expect(most).toBe(IN_FLIGHT);
    expect(new Set(s.local.tasks.map((t) => t.cloud_id)).size).toBe(30);
  });

  it("records the cloud ids it wrote, so their notifications are known as its own", async () => {
    const s = setup();
    const t = s.local.add({ status: 'completed', progress: 100, best_profit: 5, best_parameters: '{"a":"1"}' });
    s.local.results.push({ id: 1, task_id: t.id, iteration: 1, parameters: '{}', profit: 1, total_trades: 1, win_rate: 1, max_drawdown: 1, sync_status: 'local' } as SyncLocalResult);
    await s.engine.syncToCloud();
    const cloudId = s.local.byId(t.id)!.cloud_id!;
    expect(await s.engine.ownWrites.isOwn(cloudId)).toBe(true);
    expect(await s.engine.ownWrites.isOwn(cloudId + 1)).toBe(false);
  });

  it('reports a run that cannot reach the server rather than "nothing to do"', async () => {
    const s = setup();
    const engine = new SyncEngine({
      local: s.local,
      cloud: Object.assign(s.cloud, { health: () => Promise.reject(new Error('network')) }),
      token: () => 'token',
      log: { log: vi.fn(), warn: vi.fn(), error: vi.fn() },
    });
    const counts = await engine.syncToCloud();
    expect(counts).toMatchObject({ synced: 0, failed: 0 });
    expect(counts.error).toBeInstanceOf(Error);
  });

  it('a Sync asked for during a download waits for it and then uploads, not "all synced"', async () => {
    const s = setup();
    s.local.add({ name: 'to upload' });
    let release: () => void = () => undefined;
    const gate = new Promise<void>((resolve) => (release = resolve));
    const getTasks = s.cloud.getTasks.bind(s.cloud);
    s.cloud.getTasks = async () => {
      await gate;
      return getTasks();
    };
    const download = s.engine.syncFromCloud();
    const upload = s.engine.syncToCloud();
    release();
    await download;
    expect(await upload).toEqual({ synced: 1, failed: 0 });
  });

  it('a download asked for while a run lists the cloud waits for it and brings down what came after', async () => {
    const s = setup();
    let release: () => void = () => undefined;
    const gate = new Promise<void>((resolve) => (release = resolve));
    const getTasks = s.cloud.getTasks.bind(s.cloud);
    let listed = 0;
    let listedOnce: () => void = () => undefined;
    const firstListing = new Promise<void>((resolve) => (listedOnce = resolve));
    s.cloud.getTasks = async () => {
      const reply = await getTasks();
      if (listed++ === 0) {
        listedOnce();
        await gate;
      }
      return reply;
    };
    const tick = s.engine.tick();
    await firstListing;
    // Made elsewhere after the timer's run had listed the cloud.
    s.cloud.put({ name: 'made after the listing' });
    const asked = s.engine.syncFromCloud(true);
    release();
    await tick;
    expect(await asked).toBe(1);
    expect(s.local.tasks.map((t) => t.name)).toEqual(['made after the listing']);
  });

  it('deletes a copy left behind by an offline deletion and does not bring it back meanwhile', async () => {
    const s = setup();
    const settings = new Map<string, string>();
    Object.assign(s.local, {
      getSetting: async (k: string) => settings.get(k) ?? null,
      setSetting: async (k: string, v: string) => void settings.set(k, v),
    });
    const kept = s.cloud.put({ name: 'deleted here while offline' });
    const other = s.cloud.put({ name: 'gone already' });
    s.cloud.tasks.delete(other.id as number);
    let reachable = false;
    const deleted: number[] = [];
    Object.assign(s.cloud, {
      deleteTask: async (id: number) => {
        if (!reachable) throw new Error('network');
        if (!s.cloud.tasks.delete(id)) throw Object.assign(new Error('task not found'), { status: 404 });
        deleted.push(id);
        return { code: 200 };
      },
    });
    await s.engine.addPendingCloudDelete(kept.id as number);
    await s.engine.addPendingCloudDelete(other.id as number);
    // Still out of reach of its delete: not downloaded again.
    expect(await s.engine.syncFromCloud()).toBe(0);
    expect(s.local.tasks).toEqual([]);
    reachable = true;
    await s.engine.syncToCloud();
    expect(deleted).toEqual([kept.id]);
    expect(await s.engine.pendingCloudDeletes()).toEqual([]);
  });

  it('tells its listeners after a run that changed local tasks, and only then', async () => {
    const s = setup();
    const heard = vi.fn();
    s.engine.onTasksChanged(heard);
    await s.engine.syncFromCloud();
    expect(heard).not.toHaveBeenCalled();
    s.cloud.put({ name: 'new in the cloud' });
    await s.engine.syncFromCloud();
    expect(heard).toHaveBeenCalledTimes(1);
  });
});
