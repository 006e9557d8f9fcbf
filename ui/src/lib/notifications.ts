// Cloud notifications: the eight message types, the bell-list sink the layout sets, and the
// handlers that turn pushed messages into toasts, corner notifications and local status writes.
import { useEffect, useRef } from 'react';
import { cloudSocket, type WsHandler, type WsMessage } from './api/socket';
import { notify, toast, type ToastKind } from './feedback';
import { LocalDbClient } from './native/localStore';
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

/**
 * Builds the handler of every notification type. `announced` keeps, per cloud task id, the
 * highest progress already toasted.
 */
export function createNotificationHandler(tasks: CloudTaskMap, announced: Map<number, number>): WsHandler {
  const ignore = () => undefined;
  return (message: WsMessage) => {
    const type = message.type;
    const spec = notificationTypes[type];
    if (!spec) return;
    const data = message.data ?? {};
    const taskId = cloudTaskId(data);

    if (type === 'task_progress') {
      const progress = Number.isInteger(data.progress) ? (data.progress as number) : 0;
      if (taskId !== null) {
        void tasks
          .localId(taskId)
          .then((localId) => (localId === null ? undefined : LocalDbClient.updateTaskProgress(localId, progress)))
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
      notify('success', spec.title, text, 8);
      toBell({ type, title: spec.title, message: text });
      if (taskId !== null) {
        announced.delete(taskId);
        const params = data.best_parameters && typeof data.best_parameters === 'object' ? data.best_parameters : null;
        void tasks
          .localId(taskId)
          .then(async (localId) => {
            if (localId === null) return;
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
      notify('error', spec.title, text, 10);
      toBell({ type, title: spec.title, message: text });
      if (taskId !== null) {
        announced.delete(taskId);
        void tasks
          .localId(taskId)
          .then(async (localId) => {
            if (localId === null) return;
            await LocalDbClient.updateTaskStatusSimple(localId, 'failed');
            // The cloud copy's progress and best values then replace the cleared ones.
            await syncService.refreshFromCloud(localId, taskId);
          })
          .catch(ignore);
      }
      return;
    }

    const text = plainText(message);
    notify(spec.kind, spec.title, text, 5);
    toBell({ type, title: spec.title, message: text });
  };
}

/** Connects the notification socket while the layout is shown with a token. */
export function useCloudNotifications(): void {
  const token = useAppStore((s) => s.token);
  const connected = useRef(false);
  const announced = useRef(new Map<number, number>());
  const tasks = useRef(new CloudTaskMap());

  useEffect(() => {
    const handler = createNotificationHandler(tasks.current, announced.current);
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
