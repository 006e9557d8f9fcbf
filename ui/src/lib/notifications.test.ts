import { beforeEach, describe, expect, it, vi } from 'vitest';
import { installMockBridge, type MockBridge } from '../testing/mockBridge';
import * as feedback from './feedback';
import { CloudTaskMap, createNotificationHandler, NotificationGroups, setNotificationSink, type NotificationRecord } from './notifications';
import { OwnWrites } from './sync/ownWrites';
import type { LocalTask } from './types';

// Local task 5 is linked to cloud task 105; local task 105 is an unrelated local one.
const tasks: Partial<LocalTask>[] = [
  { id: 5, cloud_id: 105, status: 'running', current_iteration: 3, best_profit: 12.5, best_parameters: '{"a":"1"}' },
  { id: 105, cloud_id: null, status: 'completed', current_iteration: 9, best_profit: 99, best_parameters: '{"b":"2"}' },
];

let bridge: MockBridge;
let bell: NotificationRecord[];
let toasts: string[];
let notes: [string, string, string, number][];
let handle: ReturnType<typeof createNotificationHandler>;
let own: OwnWrites;
let liveHere: Set<number>;

/** Lets the handlers' reads and writes and a zero-length grouping window run. */
const flush = async () => {
  for (let i = 0; i < 3; i++) await new Promise((resolve) => setTimeout(resolve, 0));
};

beforeEach(() => {
  bridge = installMockBridge({
    local_list_tasks: () => tasks,
    local_get_task: ({ taskId }) => tasks.find((t) => t.id === taskId) ?? null,
    local_update_task_status: () => null,
  });
  bell = [];
  toasts = [];
  notes = [];
  setNotificationSink((r) => bell.push(r));
  vi.spyOn(feedback.toast, 'info').mockImplementation((text: string) => void toasts.push(text));
  vi.spyOn(feedback, 'notify').mockImplementation((kind, title, text, seconds) => void notes.push([kind, title, text, seconds]));
  own = new OwnWrites();
  liveHere = new Set();
  handle = createNotificationHandler(new CloudTaskMap(), new Map(), {
    ownWrites: own,
    groups: new NotificationGroups(0),
    liveRunHere: (id) => liveHere.has(id),
  });
});

describe('notification handlers', () => {
  it('announces each multiple of 20 once per task and writes every progress locally', async () => {
    for (const progress of [10, 20, 20, 40, 0]) handle({ type: 'task_progress', data: { task_id: 105, progress } });
    await flush();
    expect(toasts).toEqual(['任务 #105 进度: 20%', '任务 #105 进度: 40%']);
    expect(bell).toEqual([]);
    const writes = bridge.callsOf('local_update_task_status');
    expect(writes.map((w) => w.progress)).toEqual([10, 20, 20, 40, 0]);
  });

  it('a progress write goes to the linked local task and keeps its status, best values and iteration', async () => {
    tasks[0].status = 'paused';
    handle({ type: 'task_progress', data: { task_id: 105, progress: 50 } });
    await flush();
    tasks[0].status = 'running';
    expect(bridge.callsOf('local_update_task_status')).toEqual([
      { taskId: 5, status: 'paused', progress: 50, currentIteration: 3, bestProfit: 12.5, bestParameters: '{"a":"1"}' },
    ]);
  });

  it('writes nothing for a task that this program is running: its run writes its own row', async () => {
    liveHere.add(5);
    handle({ type: 'task_progress', data: { task_id: 105, progress: 40 } });
    handle({ type: 'task_complete', data: { task_id: 105, best_profit: 1 } });
    await flush();
    expect(bridge.callsOf('local_update_task_status')).toEqual([]);
  });

  it("the echo of this program's own upload shows nothing and writes nothing", async () => {
    // The server tells before it answers: the message arrives while the upload is under way.
    let answer: (v: { data: { id: number } }) => void = () => undefined;
    const upload = own.write(() => new Promise<{ data: { id: number } }>((resolve) => (answer = resolve)), null, (r) => r.data.id);
    handle({ type: 'task_start', data: { task_id: 105, name: 'x' } });
    handle({ type: 'task_progress', data: { task_id: 105, progress: 100 } });
    handle({ type: 'task_complete', data: { task_id: 105, best_profit: 3 } });
    answer({ data: { id: 105 } });
    await upload;
    await flush();
    expect([notes, bell, toasts]).toEqual([[], [], []]);
    expect(bridge.callsOf('local_update_task_status')).toEqual([]);
    // Another task's news still arrives.
    handle({ type: 'task_failed', data: { task_id: 106 } });
    await flush();
    expect(bell.map((b) => b.type)).toEqual(['task_failed']);
  });

  it('stored results make no notification, and a burst of one kind makes one', async () => {
    for (let i = 0; i < 35; i++) handle({ type: 'backtest_result', data: { task_id: 105, result_id: i, profit: i } });
    for (let i = 0; i < 3; i++) handle({ type: 'task_complete', data: { task_id: 900 + i, message: `done ${i}` } });
    await flush();
    expect(notes).toEqual([['success', '任务完成', 'done 0 (+2)', 8]]);
    expect(bell).toEqual([{ type: 'task_complete', title: '任务完成', message: 'done 0 (+2)' }]);
  });

  it('ignores the local writes for a cloud id no local task is linked to', async () => {
    handle({ type: 'task_progress', data: { task_id: 5, progress: 20 } });
    handle({ type: 'task_complete', data: { task_id: 999 } });
    handle({ type: 'task_failed', data: { task_id: 5 } });
    await flush();
    expect(bridge.callsOf('local_update_task_status')).toEqual([]);
    expect(bell.map((b) => b.type)).toEqual(['task_complete', 'task_failed']);
  });

  it('a completion notifies, fills the bell and stores the result on the linked task', async () => {
    handle({ type: 'task_complete', data: { task_id: 105, best_profit: 1234.567, best_parameters: { x: '3' } } });
    await flush();
    expect(notes).toEqual([['success', '任务完成', '任务 #105 已完成 | 收益: 1234.57', 8]]);
    expect(bell).toEqual([{ type: 'task_complete', title: '任务完成', message: '任务 #105 已完成 | 收益: 1234.57' }]);
    expect(bridge.callsOf('local_update_task_status')).toEqual([
      { taskId: 5, status: 'completed', progress: 100, currentIteration: 0, bestProfit: 1234.567, bestParameters: '{"x":"3"}' },
    ]);
  });

  it('a completion without best values keeps the stored ones', async () => {
    handle({ type: 'task_complete', data: { task_id: 105, message: '完成了' } });
    await flush();
    expect(notes[0][2]).toBe('完成了');
    expect(bridge.callsOf('local_update_task_status')[0]).toMatchObject({ bestProfit: 12.5, bestParameters: '{"a":"1"}' });
  });

  it.each([
    [{ task_id: 105, message: 'm', error: 'e' }, 'm'],
    [{ task_id: 105, error: 'e' }, 'e'],
    [{ task_id: 105 }, '任务执行失败'],
  ])('a failure %j shows %s and marks the task failed', async (data, text) => {
    handle({ type: 'task_failed', data });
    await flush();
    expect(notes).toEqual([['error', '任务失败', text, 10]]);
    expect(bridge.callsOf('local_update_task_status')).toEqual([
      { taskId: 5, status: 'failed', progress: 0, currentIteration: 0, bestProfit: null, bestParameters: null },
    ]);
  });

  it.each([
    ['notification', { data: { message: 'inner' }, message: 'outer' }, '系统通知', 'inner'],
    ['ai_analysis', { message: 'outer' }, 'AI分析', 'outer'],
    ['task_start', {}, '任务创建', '收到新消息'],
  ])('%s goes to the bell with its title and text', async (type, rest, title, text) => {
    handle({ type, ...rest });
    await flush();
    expect(notes).toEqual([['info', title, text, 5]]);
    expect(bell).toEqual([{ type, title, message: text }]);
  });

  it('a failing local write is ignored', async () => {
    bridge.handlers.local_update_task_status = () => {
      throw 'db locked';
    };
    handle({ type: 'task_failed', data: { task_id: 105 } });
    await flush();
    expect(bell).toHaveLength(1);
  });
});
