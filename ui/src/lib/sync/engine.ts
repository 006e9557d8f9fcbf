// The synchronisation between the local task store and the cloud server's task list, written
// against two small interfaces so that it runs the same against the real store and cloud client
// and against in-memory stand-ins in tests.
//
// One run at a time: an upload, a download or a timer tick that finds a run under way returns at
// once (zero counts) instead of overlapping it, so a cloud task is never looked up twice before
// its local copy exists. Within a run, up to IN_FLIGHT requests are under way at once, each task's
// steps in their order; every cloud write goes through OwnWrites so that its echo is known.

import {
  buildCloudResultRecord,
  buildCloudTaskRecord,
  changedSinceSync,
  cloudTaskList,
  isUnlinkedCopyOf,
  cloudToLocalCreate,
  cloudToLocalFields,
  diffLocalToCloud,
  newerSide,
  type CloudTask,
  type StatusFields,
  type SyncLocalResult,
  type SyncLocalTask,
} from './rules';
import { OwnWrites } from './ownWrites';

/** The local store operations the synchronisation uses (the `LocalDbClient` methods). */
export interface SyncLocalStore {
  getUnsyncedTasks(): Promise<SyncLocalTask[]>;
  listTasks(limit: number, offset: number): Promise<SyncLocalTask[]>;
  getTask(id: number): Promise<SyncLocalTask | null>;
  createTask(fields: Record<string, unknown>): Promise<number>;
  updateTaskCloudId(taskId: number, cloudId: number): Promise<unknown>;
  updateTaskSyncStatus(taskId: number, syncStatus: string): Promise<unknown>;
  updateTaskStatus(fields: StatusFields): Promise<unknown>;
  getUnsyncedBacktestResults(): Promise<SyncLocalResult[]>;
  updateBacktestSyncStatus(resultId: number, syncStatus: string): Promise<unknown>;
  /** The store's settings, where the cloud copies still to delete are kept; absent: none kept. */
  getSetting?(key: string): Promise<string | null>;
  setSetting?(key: string, value: string): Promise<unknown>;
}

/** The setting holding the ids of cloud copies whose local task was deleted while they could not be. */
export const PENDING_DELETES_KEY = 'sync_pending_cloud_deletes';

/**
 * The setting holding this store's own random name. With the local id of a task or a result it
 * makes the upload's Idempotency-Key: the same for every attempt (a reload or a crash between the
 * server's write and the local "synced" mark repeats the upload, and the server answers it once),
 * and apart from another program's store, whose ids are the same numbers.
 */
export const INSTANCE_ID_KEY = 'sync_instance_id';

function randomName(): string {
  const bytes = new Uint8Array(16);
  crypto.getRandomValues(bytes);
  return Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('');
}

/** Cloud copies are made oldest first, so the local ids (the tie order of one second) follow the cloud's order. */
function oldestFirst(tasks: readonly CloudTask[]): CloudTask[] {
  const rank = (t: CloudTask) => (typeof t.id === 'number' ? t.id : Number.MAX_SAFE_INTEGER);
  return [...tasks].sort((a, b) => rank(a) - rank(b));
}

/** A cloud reply envelope. */
export interface Envelope {
  code?: number;
  message?: string;
  detail?: unknown;
  data?: unknown;
}

/** The cloud requests the synchronisation uses (the `ApiClient` methods). */
export interface SyncCloud {
  /** One page of the cloud task list; a server that does not page answers with every task. */
  getTasks(page?: { limit: number; offset: number }): Promise<Envelope & { total?: number }>;
  getTask(id: number): Promise<Envelope>;
  /** `idempotencyKey`: the same key for every attempt of one task's upload, across page loads. */
  createTask(record: Record<string, unknown>, idempotencyKey?: string): Promise<Envelope>;
  updateTask(id: number, fields: Record<string, unknown>): Promise<Envelope>;
  /** `idempotencyKey`: the same key for every attempt of one result's upload, across page loads. */
  createBacktestResult(taskId: number, record: Record<string, unknown>, idempotencyKey?: string): Promise<Envelope>;
  /** Absent: copies left behind by a deletion are not deleted later. */
  deleteTask?(id: number): Promise<Envelope>;
  /** A sign of life of the server, asked before a run on request; absent: not asked. */
  health?(): Promise<Envelope>;
}

export interface SyncCounts {
  synced: number;
  failed: number;
  /** Why the run could not be made at all (the server out of reach); absent when it ran. */
  error?: unknown;
}

export interface SyncDeps {
  local: SyncLocalStore;
  cloud: SyncCloud;
  /** The store's access token at the moment of the call. */
  token: () => string | null;
  /** The web view's network flag. */
  online?: () => boolean;
  log?: Pick<Console, 'log' | 'warn' | 'error'>;
  /** The record of this program's cloud writes; a private one when not given. */
  ownWrites?: OwnWrites;
}

/** Local tasks are listed in pages of this size when the download matches cloud ids. */
const LIST_PAGE = 1000;
/** The cloud task list is read in pages of this size. */
export const CLOUD_PAGE = 100;
/** Requests under way at once within a run. */
export const IN_FLIGHT = 8;

/** Runs `work` over `items` with at most `limit` of them under way; `work` must not throw. */
async function eachLimited<T>(items: readonly T[], limit: number, work: (item: T) => Promise<void>): Promise<void> {
  let next = 0;
  const runner = async () => {
    while (next < items.length) await work(items[next++]);
  };
  await Promise.all(Array.from({ length: Math.min(limit, items.length) }, runner));
}

const idOfReply = (env: Envelope): number | null => {
  const id = (env?.data as { id?: unknown } | undefined)?.id;
  return typeof id === 'number' ? id : null;
};

const ok = (env: Envelope | undefined): boolean => !!env && env.code === 200;

export class SyncEngine {
  /** True while any run (upload or download) is going on. */
  syncing = false;
  private timer: ReturnType<typeof setInterval> | null = null;
  private readonly deps: SyncDeps;
  readonly ownWrites: OwnWrites;
  private readonly changeListeners = new Set<() => void>();
  /** Set within a run when it created or rewrote a local task. */
  private changedTasks = false;
  /** The run under way, settled (never failing) when it ends. */
  private running: Promise<void> | null = null;
  /** This store's name for upload keys; null while it could not be read or kept. */
  private instance: Promise<string | null> | null = null;

  constructor(deps: SyncDeps) {
    this.deps = deps;
    this.ownWrites = deps.ownWrites ?? new OwnWrites();
  }

  /** The cloud ids whose copies are still to be deleted. */
  async pendingCloudDeletes(): Promise<number[]> {
    if (!this.deps.local.getSetting) return [];
    try {
      const parsed = JSON.parse((await this.deps.local.getSetting(PENDING_DELETES_KEY)) ?? '[]');
      return Array.isArray(parsed) ? parsed.filter((id): id is number => Number.isInteger(id)) : [];
    } catch {
      return [];
    }
  }

  private async storePendingDeletes(ids: number[]): Promise<void> {
    await this.deps.local.setSetting?.(PENDING_DELETES_KEY, JSON.stringify([...new Set(ids)]));
  }

  /**
   * This store's own name, made and kept on first use. Null when the store cannot keep it: the
   * uploads then go without a lasting key (the client gives each call one of its own), and the
   * next run tries again.
   */
  private instanceId(): Promise<string | null> {
    if (!this.instance) {
      this.instance = (async () => {
        const { local } = this.deps;
        if (!local.getSetting || !local.setSetting) return null;
        try {
          const stored = await local.getSetting(INSTANCE_ID_KEY);
          if (stored && /^[0-9a-f]{32}$/.test(stored)) return stored;
          const made = randomName();
          await local.setSetting(INSTANCE_ID_KEY, made);
          return made;
        } catch (e) {
          this.log.warn('[Sync] 同步异常:', e);
          return null;
        }
      })();
      void this.instance.then((id) => {
        if (id === null) this.instance = null;
      });
    }
    return this.instance;
  }

  /** Notes a cloud copy to delete at the next run: its local task is gone while it could not be. */
  async addPendingCloudDelete(cloudId: number): Promise<void> {
    await this.storePendingDeletes([...(await this.pendingCloudDeletes()), cloudId]);
  }

  /** Deletes the copies left behind; a copy already gone counts as deleted. The ids still left. */
  private async deletePendingCopies(): Promise<Set<number>> {
    const pending = await this.pendingCloudDeletes();
    if (pending.length === 0 || !this.deps.cloud.deleteTask) return new Set(pending);
    const left: number[] = [];
    for (const id of pending) {
      try {
        await this.ownWrites.write(() => this.deps.cloud.deleteTask!(id), id);
      } catch (e) {
        const status = (e as { status?: unknown })?.status;
        if (status !== 404) left.push(id);
      }
    }
    if (left.length !== pending.length) await this.storePendingDeletes(left);
    return new Set(left);
  }

  /** Calls `listener` after every run that created or rewrote local tasks; returns the stop. */
  onTasksChanged(listener: () => void): () => void {
    this.changeListeners.add(listener);
    return () => {
      this.changeListeners.delete(listener);
    };
  }

  private get log() {
    return this.deps.log ?? console;
  }

  /** Starts the periodic run (download, then upload), replacing a running timer. */
  startAutoSync(periodMs = 60_000): void {
    this.stopAutoSync();
    this.timer = setInterval(() => {
      void this.tick();
    }, periodMs);
  }

  stopAutoSync(): void {
    if (this.timer !== null) clearInterval(this.timer);
    this.timer = null;
  }

  get autoSyncRunning(): boolean {
    return this.timer !== null;
  }

  isOnline(): boolean {
    const online = this.deps.online ? this.deps.online() : true;
    return online && !!this.deps.token();
  }

  /**
   * Writes a linked task's cloud state into it again after a notification about its cloud copy
   * wrote a partial one (no iteration, no best values on a failure), so the local copy does not
   * look changed and send those gaps back. Nothing happens offline or when the copy cannot be read.
   */
  async refreshFromCloud(localId: number, cloudId: number): Promise<void> {
    if (!this.deps.token()) return;
    try {
      const env = await this.deps.cloud.getTask(cloudId);
      if (!ok(env) || !env.data) return;
      const task = await this.deps.local.getTask(localId);
      if (!task || task.cloud_id !== cloudId) return;
      await this.deps.local.updateTaskStatus(cloudToLocalFields(localId, task.status, env.data as CloudTask));
    } catch (e) {
      this.log.warn('[Sync] 云端→本地更新失败: localId=', localId, e);
    }
  }

  /** One timer tick: skipped while a run is under way. */
  async tick(): Promise<void> {
    if (this.syncing || !this.deps.token()) return;
    await this.exclusive(async () => {
      await this.downloadRun();
      // The download has just compared every linked task with its cloud copy.
      await this.uploadRun(false);
    }, undefined);
  }

  /**
   * Uploads new and changed tasks and new results. Zero counts when a run is under way; with an
   * `error` when the server could not be reached, so that "nothing to do" is not reported.
   */
  async syncToCloud(): Promise<SyncCounts> {
    // A run under way (the timer's, the start's download) is waited for: a Sync asked for is
    // made, not answered with the counts of nothing.
    while (this.running) await this.running;
    if (!this.deps.token()) return { synced: 0, failed: 0 };
    return this.exclusive(async () => {
      if (this.deps.cloud.health) {
        try {
          await this.deps.cloud.health();
        } catch (error) {
          return { synced: 0, failed: 0, error };
        }
      }
      return this.uploadRun();
    }, { synced: 0, failed: 0 });
  }

  /**
   * Brings new and newer cloud tasks down; the number created locally. 0 when a run is under way,
   * unless `wait`: then that run is waited for and the download is made after it, so a download
   * the user asked for is made, not skipped because the timer's run had just begun (that run may
   * have listed the cloud before the change the user expects).
   */
  async syncFromCloud(wait = false): Promise<number> {
    if (wait) while (this.running) await this.running;
    if (this.syncing || !this.deps.token()) return 0;
    return this.exclusive(() => this.downloadRun(), 0);
  }

  /** Uploads the unsynced results whose task has a cloud copy; the number uploaded. */
  syncBacktestResults(): Promise<number> {
    if (this.syncing || !this.deps.token()) return Promise.resolve(0);
    return this.exclusive(async () => (await this.uploadResults()).uploaded, 0);
  }

  private exclusive<T>(run: () => Promise<T>, fallback: T): Promise<T> {
    const done = this.runExclusive(run, fallback);
    const settled = done.then(
      () => undefined,
      () => undefined,
    );
    this.running = settled;
    void settled.then(() => {
      if (this.running === settled) this.running = null;
    });
    return done;
  }

  private async runExclusive<T>(run: () => Promise<T>, fallback: T): Promise<T> {
    this.syncing = true;
    this.changedTasks = false;
    try {
      return await run();
    } catch (e) {
      this.log.error('[Sync] 同步异常:', e);
      return fallback;
    } finally {
      this.syncing = false;
      if (this.changedTasks) {
        this.changedTasks = false;
        for (const listener of [...this.changeListeners]) {
          try {
            listener();
          } catch (e) {
            this.log.warn('[Sync] 同步异常:', e);
          }
        }
      }
    }
  }

  /**
   * Every cloud task, page by page. A reply without a total is a server that does not page: it
   * is the whole list. Null when a page could not be read.
   */
  private async cloudTasks(): Promise<CloudTask[] | null> {
    const all: CloudTask[] = [];
    const seen = new Set<unknown>();
    // The next page starts after the rows received: a server may cap a page below the size asked.
    for (let offset = 0; ; ) {
      const env = await this.deps.cloud.getTasks({ limit: CLOUD_PAGE, offset });
      if (!ok(env) || !env.data) return offset === 0 ? null : all;
      const items = cloudTaskList(env.data);
      const total = typeof env.total === 'number' ? env.total : (env.data as { total?: unknown }).total;
      for (const task of items) {
        if (task.id !== undefined && seen.has(task.id)) continue;
        seen.add(task.id);
        all.push(task);
      }
      if (typeof total !== 'number' || items.length === 0 || all.length >= total) return all;
      offset += items.length;
    }
  }

  /** Marks "modified" every synced task whose state differs from its (not newer) cloud copy. */
  private async markLocalChanges(): Promise<void> {
    const local = await this.localByCloudId();
    if (![...local.values()].some((t) => t.sync_status === 'synced')) return;
    const cloudTasks = await this.cloudTasks();
    if (!cloudTasks) return;
    for (const cloud of cloudTasks) {
      const task = typeof cloud.id === 'number' ? local.get(cloud.id) : undefined;
      if (!task || task.sync_status !== 'synced' || newerSide(task.updated_at, cloud.updated_at) === 1) continue;
      if (changedSinceSync(task, cloud)) await this.deps.local.updateTaskSyncStatus(task.id, 'modified');
    }
  }

  private async uploadRun(detectChanges = true): Promise<SyncCounts> {
    const counts = { synced: 0, failed: 0 };
    try {
      await this.deletePendingCopies();
    } catch (e) {
      this.log.warn('[Sync] 同步异常:', e);
    }
    if (detectChanges) {
      try {
        await this.markLocalChanges();
      } catch (e) {
        this.log.warn('[Sync] 同步异常:', e);
      }
    }
    let tasks: SyncLocalTask[];
    try {
      tasks = await this.deps.local.getUnsyncedTasks();
    } catch (e) {
      this.log.error('[Sync] 同步异常:', e);
      return counts;
    }
    const instance = tasks?.length ? await this.instanceId() : null;
    await eachLimited(tasks ?? [], IN_FLIGHT, async (task) => {
      try {
        if (task.cloud_id !== null && task.cloud_id !== undefined) {
          const outcome = await this.syncModifiedTask(task);
          if (outcome === 'synced') counts.synced++;
          else if (outcome === 'failed') counts.failed++;
          return;
        }
        const key = instance === null ? undefined : `task:${instance}:${task.id}`;
        const env = await this.ownWrites.write(
          () => this.deps.cloud.createTask(buildCloudTaskRecord(task), key),
          null,
          idOfReply,
        );
        const id = idOfReply(env);
        if (ok(env) && id !== null) {
          await this.deps.local.updateTaskCloudId(task.id, id);
          this.changedTasks = true;
          // The new cloud copy starts from the server's defaults; a task that has already run
          // here sends its state at once, else a newer-looking cloud copy would overwrite it.
          if (!(await this.sendStateOfNewCopy(task, id, env.data as CloudTask))) {
            await this.deps.local.updateTaskSyncStatus(task.id, 'modified');
          }
          counts.synced++;
        } else {
          counts.failed++;
        }
      } catch (e) {
        this.log.warn('[Sync] 同步任务失败:', task.name, e);
        counts.failed++;
      }
    });
    const results = await this.uploadResults();
    counts.synced += results.uploaded;
    counts.failed += results.failed;
    if (counts.synced > 0 || counts.failed > 0) {
      this.log.log('[Sync] 同步完成: ', counts.synced, ' 成功, ', counts.failed, ' 失败');
    }
    return counts;
  }

  private async sendStateOfNewCopy(task: SyncLocalTask, cloudId: number, reply: CloudTask): Promise<boolean> {
    const fields = diffLocalToCloud(task, { ...reply, id: cloudId });
    for (const key of ['name', 'description', 'param_ranges', 'optimization_config'] as const) delete fields[key];
    if (Object.keys(fields).length === 0) return true;
    try {
      return ok(await this.ownWrites.write(() => this.deps.cloud.updateTask(cloudId, fields), cloudId));
    } catch (e) {
      this.log.warn('[Sync] 本地→云端更新异常: task_id=', task.id, e);
      return false;
    }
  }

  /**
   * A task with a cloud copy and local changes. It is marked synced only when the side that lost
   * was brought up to date; a task running here is left until its run ends. "synced" when state
   * moved one way or the other, "unchanged" when both sides already agreed.
   */
  private async syncModifiedTask(task: SyncLocalTask): Promise<'synced' | 'unchanged' | 'failed' | 'skipped'> {
    if (task.status === 'running') return 'skipped';
    const cloudId = task.cloud_id as number;
    try {
      const env = await this.deps.cloud.getTask(cloudId);
      if (!ok(env) || !env.data) return 'failed';
      const cloud = env.data as CloudTask;
      const side = newerSide(task.updated_at, cloud.updated_at);
      let outcome: 'synced' | 'unchanged' = 'unchanged';
      if (side === 1) {
        if (!(await this.applyCloudToLocal(task, cloud))) return 'failed';
        outcome = 'synced';
      } else if (side === -1) {
        const sent = await this.applyLocalToCloud(task, cloud);
        if (sent === 'failed' || sent === 'skipped') return sent;
        outcome = sent;
      }
      await this.deps.local.updateTaskSyncStatus(task.id, 'synced');
      return outcome;
    } catch (e) {
      this.log.warn('[Sync] 修改任务同步失败: task_id=', task.id, e);
      return 'failed';
    }
  }

  private async applyCloudToLocal(task: SyncLocalTask, cloud: CloudTask): Promise<boolean> {
    try {
      await this.deps.local.updateTaskStatus(cloudToLocalFields(task.id, task.status, cloud));
      this.changedTasks = true;
      return true;
    } catch (e) {
      this.log.warn('[Sync] 云端→本地更新失败: localId=', task.id, e);
      return false;
    }
  }

  private async applyLocalToCloud(
    task: SyncLocalTask,
    cloud: CloudTask,
  ): Promise<'synced' | 'unchanged' | 'failed' | 'skipped'> {
    // A cloud copy in "running" is being run by another program; it is not overwritten.
    if (cloud.status === 'running') return 'skipped';
    const fields = diffLocalToCloud(task, cloud);
    const names = Object.keys(fields);
    if (names.length === 0) return 'unchanged';
    const cloudId = task.cloud_id as number;
    try {
      const env = await this.ownWrites.write(() => this.deps.cloud.updateTask(cloudId, fields), cloudId);
      if (ok(env)) {
        this.log.log(
          `[Sync] 本地→云端更新成功: task_id=${task.id}, cloud_id=${task.cloud_id}, fields=${names.join(',')}`,
        );
        return 'synced';
      }
      this.log.warn('[Sync] 本地→云端更新失败: task_id=', task.id, env);
      return 'failed';
    } catch (e) {
      this.log.warn('[Sync] 本地→云端更新异常: task_id=', task.id, e);
      return 'failed';
    }
  }

  private async uploadResults(): Promise<{ uploaded: number; failed: number }> {
    const out = { uploaded: 0, failed: 0 };
    if (!this.deps.token()) return out;
    let results: SyncLocalResult[];
    try {
      results = await this.deps.local.getUnsyncedBacktestResults();
    } catch (e) {
      this.log.error('[Sync] 回测结果同步异常:', e);
      return out;
    }
    const instance = results?.length ? await this.instanceId() : null;
    // Each task is read once, however many of its results are under way.
    const tasks = new Map<number, Promise<SyncLocalTask | null>>();
    const taskOf = (id: number) => {
      let task = tasks.get(id);
      if (!task) {
        task = this.deps.local.getTask(id);
        tasks.set(id, task);
      }
      return task;
    };
    await eachLimited(results ?? [], IN_FLIGHT, async (result) => {
      try {
        const task = await taskOf(result.task_id);
        if (!task || task.cloud_id === null || task.cloud_id === undefined) return;
        const cloudId = task.cloud_id;
        const key = instance === null ? undefined : `result:${instance}:${cloudId}:${result.id}`;
        const env = await this.ownWrites.write(
          () => this.deps.cloud.createBacktestResult(cloudId, buildCloudResultRecord(result), key),
          cloudId,
        );
        if (env && env.code !== undefined && env.code !== 200 && env.code !== 0) throw new Error(env.message);
        await this.deps.local.updateBacktestSyncStatus(result.id, 'synced');
        out.uploaded++;
      } catch (e) {
        this.log.warn('[Sync] 同步回测结果失败:', result.id, e);
        out.failed++;
      }
    });
    return out;
  }

  /** Every local task, page by page: those with a cloud copy by cloud id, and the others. */
  private async localTasks(): Promise<{ byCloud: Map<number, SyncLocalTask>; unlinked: SyncLocalTask[] }> {
    const byCloud = new Map<number, SyncLocalTask>();
    const unlinked: SyncLocalTask[] = [];
    for (let offset = 0; ; offset += LIST_PAGE) {
      const page = (await this.deps.local.listTasks(LIST_PAGE, offset)) ?? [];
      for (const t of page) {
        if (t.cloud_id !== null && t.cloud_id !== undefined) byCloud.set(t.cloud_id, t);
        else unlinked.push(t);
      }
      if (page.length < LIST_PAGE) return { byCloud, unlinked };
    }
  }

  private async localByCloudId(): Promise<Map<number, SyncLocalTask>> {
    return (await this.localTasks()).byCloud;
  }

  private async downloadRun(): Promise<number> {
    if (!this.deps.token()) return 0;
    const stillToDelete = await this.deletePendingCopies();
    const listed = await this.cloudTasks();
    if (!listed) return 0;
    // A copy whose local task was deleted is not brought back.
    const cloudTasks = oldestFirst(listed.filter((c) => typeof c.id !== 'number' || !stillToDelete.has(c.id)));
    const { byCloud: local, unlinked } = await this.localTasks();
    let created = 0;
    await eachLimited(cloudTasks, IN_FLIGHT, async (cloud) => {
      try {
        const found = typeof cloud.id === 'number' ? local.get(cloud.id) : undefined;
        if (found) {
          await this.reconcile(found, cloud);
          return;
        }
        // A copy made by an earlier download that ended (the window closed) before linking it;
        // taken off the list before any await, so no other cloud task can claim it.
        const orphan = typeof cloud.id === 'number' ? unlinked.find((t) => isUnlinkedCopyOf(t, cloud)) : undefined;
        if (orphan) {
          unlinked.splice(unlinked.indexOf(orphan), 1);
          local.set(cloud.id as number, { ...orphan, cloud_id: cloud.id as number });
          await this.deps.local.updateTaskCloudId(orphan.id, cloud.id as number);
          this.changedTasks = true;
          return;
        }
        this.changedTasks = true;
        const id = await this.deps.local.createTask(cloudToLocalCreate(cloud));
        if (typeof cloud.id === 'number') {
          await this.deps.local.updateTaskCloudId(id, cloud.id);
          // A cloud task that already ran elsewhere arrives with its state, not as a fresh one.
          const fields = cloudToLocalFields(id, 'pending', cloud);
          if (fields.status !== 'pending' || fields.progress || fields.bestProfit !== null) {
            await this.deps.local.updateTaskStatus(fields);
          }
          local.set(cloud.id, { id, cloud_id: cloud.id } as SyncLocalTask);
        }
        created++;
      } catch {
        // A cloud task the local store refuses (no name, for one) is skipped.
      }
    });
    return created;
  }

  /** A cloud task that has a local copy: bring the newer side's state over, or note a local change. */
  private async reconcile(task: SyncLocalTask, cloud: CloudTask): Promise<void> {
    if (task.status === 'running') return;
    if (newerSide(task.updated_at, cloud.updated_at) === 1) {
      await this.applyCloudToLocal(task, cloud);
      return;
    }
    if (task.sync_status === 'synced' && changedSinceSync(task, cloud)) {
      await this.deps.local.updateTaskSyncStatus(task.id, 'modified');
    }
  }
}
