import { fireEvent, screen, waitFor } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { apiClient, ApiError, NETWORK_FAILED } from '../../lib/api/client';
import { toast } from '../../lib/feedback';
import { defaultSettings, useAppStore } from '../../lib/store';
import { syncService } from '../../lib/sync/SyncService';
import { installFakeFetch, jsonReply } from '../../testing/fakeFetch';
import { installMockBridge, type MockBridge } from '../../testing/mockBridge';
import { renderPage } from '../../testing/render';
import { Dashboard } from './Dashboard';

// jsdom has no canvas: the chart stands in as its option (the options have tests of their own).
vi.mock('./Chart', () => ({
  Chart: ({ testId, option }: { testId?: string; option: unknown }) => <pre data-testid={testId}>{JSON.stringify(option)}</pre>,
}));
import { TaskList } from './TaskList';

const row = (id: number, fields: Record<string, unknown> = {}) => ({
  id,
  cloud_id: null,
  name: `task ${id}`,
  ea_name: 'MyEA',
  symbol: 'EURUSD',
  timeframe: 'H1',
  status: 'pending',
  progress: 0,
  best_profit: null,
  sync_status: 'local',
  ...fields,
});

let tasks: ReturnType<typeof row>[];
let bridge: MockBridge;

beforeEach(() => {
  tasks = [];
  bridge = installMockBridge({
    local_db_init: () => null,
    local_list_tasks: ({ limit, offset }) => tasks.slice(offset as number, (offset as number) + (limit as number)),
    local_get_task_count: () => tasks.length,
    local_get_task_stats: () => {
      const by_status: Record<string, number> = {};
      for (const t of tasks) by_status[t.status] = (by_status[t.status] ?? 0) + 1;
      const best = tasks.filter((t) => typeof t.best_profit === 'number' && t.best_profit > -1e300).sort((a, b) => Number(b.best_profit) - Number(a.best_profit))[0];
      return { total: tasks.length, by_status, best_profit: best?.best_profit ?? null, best_task_id: best?.id ?? null };
    },
    local_delete_task: ({ taskId }) => {
      tasks = tasks.filter((t) => t.id !== taskId);
      return null;
    },
  });
  useAppStore.setState({ token: 'T', settings: { ...defaultSettings } });
  apiClient.setToken('T', null);
  vi.spyOn(console, 'error').mockImplementation(() => undefined);
});

afterEach(() => {
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
});

describe('TaskList', () => {
  it('pages through every task with the store, and reports both counts after Sync', async () => {
    tasks = Array.from({ length: 1007 }, (_, i) => row(1007 - i, { sync_status: i === 0 ? 'local' : 'synced' }));
    const sync = vi.spyOn(syncService, 'syncToCloud').mockResolvedValue({ synced: 2, failed: 1 });
    vi.spyOn(syncService, 'syncFromCloud').mockResolvedValue(0);
    const warning = vi.spyOn(toast, 'warning');
    const user = userEvent.setup();
    renderPage(<TaskList />, '/optimization');
    await screen.findByText('task 1007');
    expect(bridge.callsOf('local_list_tasks')[0]).toEqual({ limit: 10, offset: 0 });
    expect(screen.getByText('task 1007').closest('tr')!.textContent).toContain('本地');
    // 1,007 tasks make 101 pages; the last one holds the oldest seven.
    await user.click(screen.getByTitle('101'));
    await screen.findByText('task 1');
    expect(bridge.callsOf('local_list_tasks').at(-1)).toEqual({ limit: 10, offset: 1000 });
    await user.click(screen.getByTestId('sync-button'));
    await waitFor(() => expect(warning).toHaveBeenCalledWith('2 synced, 1 sync failed'));
    expect(sync).toHaveBeenCalledTimes(1);
  });

  it('reports a Sync that could not reach the server instead of "All synced"', async () => {
    vi.spyOn(syncService, 'syncToCloud').mockResolvedValue({ synced: 0, failed: 0, error: new ApiError(NETWORK_FAILED) });
    const error = vi.spyOn(toast, 'error');
    const info = vi.spyOn(toast, 'info');
    installFakeFetch(() => 'network-error');
    renderPage(<TaskList />, '/optimization');
    fireEvent.click(await screen.findByTestId('sync-button'));
    await waitFor(() => expect(error).toHaveBeenCalledWith('同步失败: 无法连接服务器'));
    expect(info).not.toHaveBeenCalled();
  });

  it.each([
    ['the cloud copy is gone', { status: 404, json: { detail: 'task not found' } }, false],
    ['the server fails', { status: 500, json: { detail: 'boom' } }, true],
  ] as const)('deletes the cloud copy first, then the task here, when %s', async (_what, reply, warned) => {
    tasks = [row(1, { cloud_id: 77, sync_status: 'synced' }), row(2)];
    const { calls } = installFakeFetch(() => reply);
    const warning = vi.spyOn(toast, 'warning');
    const user = userEvent.setup();
    renderPage(<TaskList />, '/optimization');
    await screen.findByText('task 1');
    await user.click(screen.getByTestId('delete-task-1'));
    // Role queries are slow over a whole table; the confirmation's OK button is found by class.
    await waitFor(() => expect(document.querySelector('.ant-popover:not(.ant-popover-hidden) .ant-btn-primary')).not.toBeNull());
    fireEvent.click(document.querySelector('.ant-popover:not(.ant-popover-hidden) .ant-btn-primary')!);
    await waitFor(() => expect(bridge.callsOf('local_delete_task')).toEqual([{ taskId: 1 }]));
    expect(calls.filter((c) => c.method === 'DELETE')[0]).toMatchObject({ url: 'http://localhost:8000/api/v1/tasks/77' });
    await waitFor(() => expect(screen.queryByText('task 1')).toBeNull());
    expect(warning.mock.calls.some(([text]) => String(text).includes('云端副本未删除'))).toBe(warned);
  });

  it('deletes a task with a cloud copy while signed out, asking the cloud nothing', async () => {
    useAppStore.setState({ token: null });
    apiClient.setToken(null, null);
    tasks = [row(1, { cloud_id: 77, sync_status: 'synced' })];
    const { calls } = installFakeFetch(() => jsonReply({ code: 200 }));
    renderPage(<TaskList />, '/optimization');
    await screen.findByText('task 1');
    fireEvent.click(screen.getByTestId('delete-task-1'));
    await waitFor(() => expect(document.querySelector('.ant-popover:not(.ant-popover-hidden) .ant-btn-primary')).not.toBeNull());
    fireEvent.click(document.querySelector('.ant-popover:not(.ant-popover-hidden) .ant-btn-primary')!);
    await waitFor(() => expect(bridge.callsOf('local_delete_task')).toEqual([{ taskId: 1 }]));
    expect(calls).toEqual([]);
  });

  it('shows a task that a synchronisation brought down without being reopened', async () => {
    tasks = [row(1)];
    renderPage(<TaskList />, '/optimization');
    await screen.findByText('task 1');
    tasks = [row(2, { name: 'from the cloud' }), row(1)];
    // The download tells its listeners; the list reads its page again.
    (syncService as unknown as { changeListeners: Set<() => void> }).changeListeners.forEach((l) => l());
    await screen.findByText('from the cloud');
  });

  it('has no Sync button when signed out', async () => {
    useAppStore.setState({ token: null });
    renderPage(<TaskList />, '/optimization');
    await screen.findByText('离线模式');
    expect(screen.queryByTestId('sync-button')).toBeNull();
  });
});

describe('Dashboard', () => {
  it('shows the counts and the best profit over every task, and the AI usage', async () => {
    // 1,007 tasks; the best profit is on the oldest, far past any loaded page.
    tasks = Array.from({ length: 1004 }, (_, i) => row(1007 - i, { status: 'completed', best_profit: 1 }));
    tasks.unshift(row(3000, { status: 'running', best_profit: -20 }), row(2999, { status: 'completed', best_profit: -5.5 }), row(2998, { status: 'paused' }));
    tasks.push(row(1, { status: 'completed', best_profit: 912.25 }));
    installFakeFetch(() => jsonReply({ code: 200, data: { calls: 4, tokens: 1200 } }));
    renderPage(<Dashboard />, '/dashboard');
    await screen.findByTestId('stat-ai-calls');
    expect(screen.getByTestId('stat-total').textContent).toContain('1,008');
    expect(screen.getByTestId('stat-running').textContent).toContain('1');
    expect(screen.getByTestId('stat-best').textContent).toContain('$912.25');
    expect(screen.getByTestId('stat-ai-tokens').textContent).toContain('1,200');
    expect(screen.getByText('paused')).toBeInTheDocument();
    expect(JSON.parse(screen.getByTestId('profit-chart').textContent!).series[0].data.map((d: { value: number }) => d.value).slice(0, 3)).toEqual([-20, -5.5, 1]);
  });

  it('follows a download: the counts and the newest tasks are read again', async () => {
    useAppStore.setState({ token: null });
    tasks = Array.from({ length: 8 }, (_, i) => row(8 - i));
    renderPage(<Dashboard />, '/dashboard');
    await waitFor(() => expect(screen.getByTestId('stat-total').textContent).toContain('8'));
    tasks = [...Array.from({ length: 994 }, (_, i) => row(1002 - i, { name: `downloaded ${1002 - i}` })), ...tasks];
    (syncService as unknown as { changeListeners: Set<() => void> }).changeListeners.forEach((l) => l());
    await waitFor(() => expect(screen.getByTestId('stat-total').textContent).toContain('1,002'));
    expect(screen.getByText('downloaded 1002')).toBeInTheDocument();
  });

  it('shows the empty chart texts and "-" without tasks, and no AI cards offline', async () => {
    useAppStore.setState({ token: null });
    const { calls } = installFakeFetch(() => jsonReply({ code: 200, data: { calls: 9, tokens: 9 } }));
    renderPage(<Dashboard />, '/dashboard');
    await screen.findByTestId('profit-chart-empty');
    expect(screen.getByTestId('status-chart-empty').textContent).toBe('暂无数据');
    expect(screen.getByTestId('stat-best').textContent).toContain('-');
    expect(screen.queryByTestId('stat-ai-calls')).toBeNull();
    expect(calls).toEqual([]);
  });
});
