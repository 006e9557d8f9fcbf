// Cloud notifications: the eight message types, the bell-list sink the layout sets, and the
// handlers that turn pushed messages into toasts, corner notifications and local status writes.
// Only the run events a person acts on (started, finished, failed, and the server's own notes)
// become notifications, grouped when several come at once; the echoes of this program's own
// uploads and the per-result messages become none.
import { useEffect, useRef } from 'react';
import { cloudSocket, type WsHandler, type WsMessage } from './api/socket';
import { notify, toast, type ToastKind } from './feedback';
import { LocalDbClient } from './native/localStore';
import { hasLiveRunHere } from './native/optimizer';
import type { OwnWrites } from './sync/ownWrites';
import { syncService } from './sync/SyncService';
import { useAppStore } from './store';

export const notificationTypes: Record<string, { title: string; kind: ToastKind }> = {
  task_start: { title: '任务创建', kind: 'info' },
  task_progress: { title: '任务进度', kind: 'info' },
  task_complete: { title: '任务完成', kind: 'success' },
  task_failed: { title: '任务失败', kind: 'error' },
  backtest_result: { title: '回测结果', kind: 'info' },
  ai_analysis: { title: 'AI分析', kind: 'info' },
  ai_suggestion: { title: 'AI建议', kind: 'info' },
  notification: { title: '系统通知', kind: 'info' },
};

export interface NotificationRecord {
  type: string;
  title: string;
  message: string;
}

type Sink = (record: NotificationRecord) => void;
const noSink: Sink = () => undefined;
let sink: Sink = noSink;

/** Sets the one process-wide receiver of shown notifications (the layout's bell list). */
export function setNotificationSink(callback: Sink | null): void {
  sink = callback ?? noSink;
}

function toBell(record: NotificationRecord): void {
  sink(record);
}

/**
 * The local task linked to a cloud task id, through the tasks' `cloud_id`. The map is read
 * again when an id is not in it, so tasks linked since the last read are found.
 */
export class CloudTaskMap {
  private map = new Map<number, number>();
  private loading: Promise<void> | null = null;

  async localId(cloudId: number): Promise<number | null> {
    const known = this.map.get(cloudId);
    if (known !== undefined) return known;
    await this.reload();
    return this.map.get(cloudId) ?? null;
  }

  forget(): void {
    this.map.clear();
  }

  private reload(): Promise<void> {
    if (!this.loading) {
      this.loading = LocalDbClient.listTasks(100_000, 0)
        .then((tasks) => {
          const next = new Map<number, number>();
          for (const task of tasks ?? []) if (task.cloud_id !== null && task.cloud_id !== undefined) next.set(task.cloud_id, task.id);
          this.map = next;
        })
        .catch(() => undefined)
        .finally(() => {
          this.loading = null;
        });
    }
    return this.loading;
  }
}

/** Notifications of one type arriving within this time are shown as one. */
export const GROUP_WINDOW_MS = 1_500;

interface Shown {
  kind: ToastKind;
  title: string;
  text: string;
  seconds: number;
}

/**
 * Collects the notifications of each type for `windowMs` and then shows one corner notification
 * and one bell entry for them: the text of the first, and how many more came with it.
 */
export class NotificationGroups {
  private readonly open = new Map<string, { first: Shown; count: number }>();

  constructor(private readonly windowMs = GROUP_WINDOW_MS) {}

  add(type: string, shown: Shown): void {
    const group = this.open.get(type);
    if (group) {
      group.count += 1;
      return;
    }
    this.open.set(type, { first: shown, count: 1 });
    setTimeout(() => this.flush(type), this.windowMs);
  }

  private flush(type: string): void {
    const group = this.open.get(type);
    if (!group) return;
    this.open.delete(type);
    const { kind, title, text, seconds } = group.first;
    const message = group.count > 1 ? `${text} (+${group.count - 1})` : text;
    notify(kind, title, message, seconds);
    toBell({ type, title, message });
  }
}

function cloudTaskId(data: Record<string, any> | undefined): number | null {
  const id = data?.task_id;
  return typeof id === 'number' && Number.isInteger(id) ? id : null;
}

function plainText(message: WsMessage): string {
  const fromData = message.data?.message;
  if (typeof fromData === 'string' && fromData) return fromData;
  if (typeof message.message === 'string' && message.message) return message.message;
  return '收到新消息';
}

/** Message types that are about one cloud task and may echo this program's own write. */
const TASK_TYPES = new Set(['task_start', 'task_progress', 'task_complete', 'task_failed', 'backtest_result']);

export interface HandlerOptions {
  ownWrites: Pick<OwnWrites, 'isOwn'>;
  groups: NotificationGroups;
  /** True while this program runs the local task `localId`. */
  liveRunHere?: (localId: number) => boolean;
}

/**
 * Builds the handler of every notification type. `announced` keeps, per cloud task id, the
 * highest progress already toasted.
 */
export function createNotificationHandler(
  tasks: CloudTaskMap,
  announced: Map<number, number>,
  options: HandlerOptions,
): WsHandler {
  const ignore = () => undefined;
  const liveRunHere = options.liveRunHere ?? hasLiveRunHere;

  const handle = (message: WsMessage, taskId: number | null) => {
    const type = message.type;
    const spec = notificationTypes[type];
    const data = message.data ?? {};

    if (type === 'task_progress') {
      const progress = Number.isInteger(data.progress) ? (data.progress as number) : 0;
      if (taskId !== null) {
        // Progress of a run elsewhere moves the bar only: without a run here nothing makes the
        // task "running", and a run here writes its own progress.
        void tasks
          .localId(taskId)
          .then((localId) =>
            localId === null || liveRunHere(localId) ? undefined : LocalDbClient.updateTaskProgress(localId, progress),
          )
          .catch(ignore);
        if (progress > 0 && progress % 20 === 0 && progress > (announced.get(taskId) ?? 0)) {
          announced.set(taskId, progress);
          toast.info(`任务 #${taskId} 进度: ${progress}%`, 2);
        }
      }
      return;
    }

    if (type === 'task_complete') {
      let text = typeof data.message === 'string' && data.message ? data.message : `任务 #${taskId ?? ''} 已完成`;
      const profit = typeof data.best_profit === 'number' ? data.best_profit : null;
      if (profit !== null) text += ` | 收益: ${profit.toFixed(2)}`;
      options.groups.add(type, { kind: 'success', title: spec.title, text, seconds: 8 });
      if (taskId !== null) {
        announced.delete(taskId);
        const params = data.best_parameters && typeof data.best_parameters === 'object' ? data.best_parameters : null;
        void tasks
          .localId(taskId)
          .then(async (localId) => {
            if (localId === null || liveRunHere(localId)) return;
            // Best values the message does not carry stay as stored.
            const stored = profit === null || params === null ? await LocalDbClient.getTask(localId) : null;
            await LocalDbClient.updateTaskStatusSimple(localId, 'completed', {
              best_profit: profit ?? stored?.best_profit ?? null,
              best_parameters: params !== null ? JSON.stringify(params) : (stored?.best_parameters ?? null),
            });
            // The cloud copy's whole state (iteration included) then replaces the partial write.
            await syncService.refreshFromCloud(localId, taskId);
          })
          .catch(ignore);
      }
      return;
    }

    if (type === 'task_failed') {
      const text =
        (typeof data.message === 'string' && data.message) ||
        (typeof data.error === 'string' && data.error) ||
        '任务执行失败';
      options.groups.add(type, { kind: 'error', title: spec.title, text, seconds: 10 });
      if (taskId !== null) {
        announced.delete(taskId);
        void tasks
          .localId(taskId)
          .then(async (localId) => {
            if (localId === null || liveRunHere(localId)) return;
            await LocalDbClient.updateTaskStatusSimple(localId, 'failed');
            // The cloud copy's progress and best values then replace the cleared ones.
            await syncService.refreshFromCloud(localId, taskId);
          })
          .catch(ignore);
      }
      return;
    }

    options.groups.add(type, { kind: spec.kind, title: spec.title, text: plainText(message), seconds: 5 });
  };

  return (message: WsMessage) => {
    // One message per stored result (20,000 in a large upload): dropped before any look-up.
    if (!notificationTypes[message.type] || message.type === 'backtest_result') return;
    const taskId = cloudTaskId(message.data);
    if (taskId === null || !TASK_TYPES.has(message.type)) {
      handle(message, taskId);
      return;
    }
    void options.ownWrites
      .isOwn(taskId)
      .then((own) => {
        if (!own) handle(message, taskId);
      })
      .catch(() => handle(message, taskId));
  };
}

/** Connects the notification socket while the layout is shown with a token. */
export function useCloudNotifications(): void {
  const token = useAppStore((s) => s.token);
  const connected = useRef(false);
  const announced = useRef(new Map<number, number>());
  const tasks = useRef(new CloudTaskMap());

  useEffect(() => {
    const handler = createNotificationHandler(tasks.current, announced.current, {
      ownWrites: syncService.ownWrites,
      groups: new NotificationGroups(),
    });
    const types = Object.keys(notificationTypes);
    for (const type of types) cloudSocket.on(type, handler);
    return () => {
      for (const type of types) cloudSocket.off(type, handler);
    };
  }, []);

  useEffect(() => {
    if (token && !connected.current) {
      connected.current = true;
      cloudSocket.connect(token);
    } else if (!token && connected.current) {
      connected.current = false;
      cloudSocket.disconnect();
      announced.current.clear();
      tasks.current.forget();
    }
  }, [token]);
}
