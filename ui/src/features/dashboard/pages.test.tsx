import { fireEvent, screen, waitFor } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { apiClient } from '../../lib/api/client';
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
  it('lists the newest 50 with tags and reports both counts after Sync', async () => {
    tasks = Array.from({ length: 60 }, (_, i) => row(60 - i, { sync_status: i === 0 ? 'local' : 'synced' }));
    const sync = vi.spyOn(syncService, 'syncToCloud').mockResolvedValue({ synced: 2, failed: 1 });
    const warning = vi.spyOn(toast, 'warning');
    const user = userEvent.setup();
    renderPage(<TaskList />, '/optimization');
    await screen.findByText('task 60');
    expect(bridge.callsOf('local_list_tasks')[0]).toEqual({ limit: 50, offset: 0 });
    expect(screen.getByText('task 60').closest('tr')!.textContent).toContain('本地');
    await user.click(screen.getByTestId('sync-button'));
    await waitFor(() => expect(warning).toHaveBeenCalledWith('2 synced, 1 sync failed'));
    expect(sync).toHaveBeenCalledTimes(1);
    expect(bridge.callsOf('local_list_tasks')).toHaveLength(2);
  });

  it('deletes the cloud copy first and keeps the local task when that fails', async () => {
    tasks = [row(1, { cloud_id: 77, sync_status: 'synced' }), row(2)];
    let cloudFails = true;
    const { calls } = installFakeFetch(() => (cloudFails ? { status: 500, json: { detail: 'boom' } } : jsonReply({ code: 200 })));
    const user = userEvent.setup();
    renderPage(<TaskList />, '/optimization');
    await screen.findByText('task 1');
    const confirmDelete = async (id: number) => {
      await user.click(screen.getByTestId(`delete-task-${id}`));
      // Role queries are slow over a whole table; the confirmation's OK button is found by class.
      await waitFor(() => expect(document.querySelector('.ant-popover:not(.ant-popover-hidden) .ant-btn-primary')).not.toBeNull());
      fireEvent.click(document.querySelector('.ant-popover:not(.ant-popover-hidden) .ant-btn-primary')!);
    };
    await confirmDelete(1);
    await waitFor(() => expect(calls).toHaveLength(1));
    expect(calls[0]).toMatchObject({ method: 'DELETE', url: 'http://localhost:8000/api/v1/tasks/77' });
    expect(bridge.callsOf('local_delete_task')).toEqual([]);
    cloudFails = false;
    await confirmDelete(1);
    await waitFor(() => expect(bridge.callsOf('local_delete_task')).toEqual([{ taskId: 1 }]));
    await waitFor(() => expect(screen.queryByText('task 1')).toBeNull());
  });

  it('has no Sync button when signed out', async () => {
    useAppStore.setState({ token: null });
    renderPage(<TaskList />, '/optimization');
    await screen.findByText('离线模式');
    expect(screen.queryByTestId('sync-button')).toBeNull();
  });
});

describe('Dashboard', () => {
  it('shows the counts, the real best profit and the AI usage', async () => {
    tasks = [row(3, { status: 'running', best_profit: -20 }), row(2, { status: 'completed', best_profit: -5.5 }), row(1, { status: 'paused' })];
    installFakeFetch(() => jsonReply({ code: 200, data: { calls: 4, tokens: 1200 } }));
    renderPage(<Dashboard />, '/dashboard');
    await screen.findByTestId('stat-ai-calls');
    expect(screen.getByTestId('stat-total').textContent).toContain('3');
    expect(screen.getByTestId('stat-running').textContent).toContain('1');
    expect(screen.getByTestId('stat-best').textContent).toContain('$-5.50');
    expect(screen.getByTestId('stat-ai-tokens').textContent).toContain('1,200');
    expect(screen.getByText('paused')).toBeInTheDocument();
    expect(JSON.parse(screen.getByTestId('profit-chart').textContent!).series[0].data.map((d: { value: number }) => d.value)).toEqual([-20, -5.5]);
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
