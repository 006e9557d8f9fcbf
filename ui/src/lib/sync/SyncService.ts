// Cloud synchronisation of the local task store: the shared instance that sign-in starts, logout
// stops and the task list's Sync button runs. The decisions live in engine.ts and rules.ts; this
// file wires them to the local store client, the cloud client and the page store.
import { apiClient } from '../api/client';
import { LocalDbClient } from '../native/localStore';
import { useAppStore } from '../store';
import { SyncEngine, type SyncCloud, type SyncLocalStore } from './engine';

export type { SyncCounts } from './engine';

const local: SyncLocalStore = {
  getUnsyncedTasks: () => LocalDbClient.getUnsyncedTasks() as never,
  listTasks: (limit, offset) => LocalDbClient.listTasks(limit, offset) as never,
  getTask: (id) => LocalDbClient.getTask(id) as never,
  createTask: (fields) => LocalDbClient.createTask(fields as never),
  updateTaskCloudId: (taskId, cloudId) => LocalDbClient.updateTaskCloudId(taskId, cloudId),
  updateTaskSyncStatus: (taskId, status) => LocalDbClient.updateTaskSyncStatus(taskId, status),
  updateTaskStatus: (fields) => LocalDbClient.updateTaskStatus(fields),
  getUnsyncedBacktestResults: () => LocalDbClient.getUnsyncedBacktestResults() as never,
  updateBacktestSyncStatus: (resultId, status) => LocalDbClient.updateBacktestSyncStatus(resultId, status),
  getSetting: (key) => LocalDbClient.getSetting(key),
  setSetting: (key, value) => LocalDbClient.setSetting(key, value),
};

const cloud: SyncCloud = {
  getTasks: (page) => apiClient.getTasks(page),
  getTask: (id) => apiClient.getTask(id),
  createTask: (record, idempotencyKey) => apiClient.createTask(record, idempotencyKey),
  updateTask: (id, fields) => apiClient.updateTask(id, fields),
  createBacktestResult: (taskId, record, idempotencyKey) => apiClient.createBacktestResult(taskId, record, idempotencyKey),
  deleteTask: (id) => apiClient.deleteTask(id),
  health: () => apiClient.health(),
};

export class SyncService extends SyncEngine {
  private following = false;

  constructor() {
    super({
      local,
      cloud,
      token: () => useAppStore.getState().token,
      online: () => typeof navigator === 'undefined' || navigator.onLine !== false,
    });
  }

  isAutoSyncing(): boolean {
    return this.autoSyncRunning;
  }

  /**
   * Keeps the periodic run going while the store holds a sign-in: started at page start when a
   * remembered sign-in exists (with one download at once, as a sign-in does), and again whenever
   * a token appears; stopped when it goes.
   */
  followSignIn(periodMs = 60_000): void {
    if (this.following) return;
    this.following = true;
    if (useAppStore.getState().token) {
      this.startAutoSync(periodMs);
      void this.syncFromCloud();
    }
    useAppStore.subscribe((state, previous) => {
      if (state.token && !previous.token && !this.autoSyncRunning) this.startAutoSync(periodMs);
      if (!state.token && previous.token) this.stopAutoSync();
    });
  }
}

export const syncService = new SyncService();
