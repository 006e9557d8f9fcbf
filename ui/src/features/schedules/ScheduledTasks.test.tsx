import { fireEvent, screen, waitFor } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { apiClient } from '../../lib/api/client';
import { toast } from '../../lib/feedback';
import { defaultSettings, useAppStore } from '../../lib/store';
import { installFakeFetch, jsonReply, type FetchCall } from '../../testing/fakeFetch';
import { installMockBridge } from '../../testing/mockBridge';
import { renderPage } from '../../testing/render';
import { ScheduledTasks } from './ScheduledTasks';

const BASE = 'http://localhost:8000/api/v1';
let schedules: Record<string, unknown>[];
let calls: FetchCall[];

beforeEach(() => {
  installMockBridge({ get_mt5_ea_list: () => [{ name: 'TrendEA' }] });
  useAppStore.setState({ token: 'T', settings: { ...defaultSettings } });
  apiClient.setToken('T', null);
  schedules = [
    { id: 5, name: 'weekly run', ea_name: 'TrendEA', symbol: 'EURUSD', status: 'scheduled', created_at: '2026-01-02T03:04:05', schedule: { type: 'weekly', day_of_week: 0, time: '09:00' } },
    { id: 6, name: 'odd run', ea_name: 'X', symbol: 'GBPUSD', status: 'paused', created_at: '', schedule: { type: 'cron', expr: '5' } },
  ];
  ({ calls } = installFakeFetch((call) => {
    if (call.method === 'GET') return jsonReply({ code: 200, data: schedules });
    if (call.url.endsWith('/toggle')) return { status: 404, json: { detail: '定时任务不存在' } };
    return jsonReply({ code: 200, data: { id: 9 } });
  }));
});

afterEach(() => {
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
});

describe('ScheduledTasks', () => {
  it('says the server cannot be reached, not "no scheduled tasks", and loads again on Retry', async () => {
    let down = true;
    installFakeFetch(() => (down ? { status: 503, json: {} } : jsonReply({ code: 200, data: schedules })));
    renderPage(<ScheduledTasks />, '/optimization/scheduled');
    expect(await screen.findByText('无法连接服务器')).toBeInTheDocument();
    expect(screen.queryByText('暂无定时任务')).toBeNull();
    down = false;
    fireEvent.click(screen.getByTestId('load-retry'));
    expect(await screen.findByText('weekly run')).toBeInTheDocument();
  });

  it('lists schedules with type tags, details, status and creation time', async () => {
    renderPage(<ScheduledTasks />, '/optimization/scheduled');
    await screen.findByText('weekly run');
    const weekly = screen.getByText('weekly run').closest('tr')!.textContent!;
    expect(weekly).toContain('每周定时');
    expect(weekly).toContain('周日 09:00');
    expect(weekly).toContain('已启用');
    expect(weekly).toContain('2026-01-02 03:04');
    const odd = screen.getByText('odd run').closest('tr')!.textContent!;
    expect(odd).toContain('cron');
    expect(odd).toContain('{"type":"cron","expr":"5"}');
    expect(odd).toContain('已暂停');
  });

  it('a failed toggle shows the server text; delete asks first, then reloads', async () => {
    const error = vi.spyOn(toast, 'error');
    renderPage(<ScheduledTasks />, '/optimization/scheduled');
    await screen.findByText('weekly run');
    fireEvent.click(screen.getByTestId('toggle-schedule-5'));
    await waitFor(() => expect(error).toHaveBeenCalledWith('定时任务不存在'));
    expect(calls.filter((c) => c.method === 'POST')).toMatchObject([{ url: `${BASE}/tasks/scheduled/5/toggle` }]);
    fireEvent.click(screen.getByTestId('delete-schedule-6'));
    await waitFor(() => expect(document.querySelector('.ant-popover:not(.ant-popover-hidden) .ant-btn-primary')).not.toBeNull());
    expect(calls.some((c) => c.method === 'DELETE')).toBe(false);
    fireEvent.click(document.querySelector('.ant-popover:not(.ant-popover-hidden) .ant-btn-primary')!);
    await waitFor(() => expect(calls.filter((c) => c.method === 'GET')).toHaveLength(2));
    expect(calls.find((c) => c.method === 'DELETE')).toMatchObject({ url: `${BASE}/tasks/scheduled/6` });
  });

  it('refuses a schedule with nothing to optimise or no time, then sends the stored task\'s ranges and dates', async () => {
    installMockBridge({
      get_mt5_ea_list: () => [{ name: 'TrendEA' }],
      local_db_init: () => null,
      local_list_tasks: () => [{
        id: 3, name: 'stored MA', ea_name: 'TrendEA', symbol: 'GBPUSD', timeframe: 'H4', initial_deposit: 5000,
        optimization_algorithm: 'pso', param_ranges: '{"Fast":{"min":5,"max":20,"step":5}}', parameters: '{}',
        date_from: '2024.01.01', date_to: '2024.06.30',
      }],
    });
    renderPage(<ScheduledTasks />, '/optimization/scheduled');
    await screen.findByText('weekly run');
    fireEvent.click(screen.getByTestId('create-schedule'));
    fireEvent.change(await screen.findByTestId('schedule-name'), { target: { value: 'nightly' } });
    fireEvent.click(document.querySelector('.ant-modal-footer .ant-btn-primary')!);
    expect(await screen.findByText('请选择一个带参数范围的任务或模板')).toBeInTheDocument();
    expect(await screen.findByText('请选择执行时间')).toBeInTheDocument();
    expect(calls.some((c) => c.url === `${BASE}/tasks/schedule`)).toBe(false);

    fireEvent.mouseDown(document.querySelector('[data-testid="schedule-source"] .ant-select-selector, .ant-modal .ant-select-selector')!);
    fireEvent.click(await screen.findByTitle('stored MA'));
    const time = screen.getByTestId('schedule-time');
    fireEvent.mouseDown(time);
    fireEvent.change(time, { target: { value: '07:30' } });
    fireEvent.keyDown(time, { key: 'Enter', code: 'Enter', keyCode: 13 });
    fireEvent.click(document.querySelector('.ant-modal-footer .ant-btn-primary')!);
    await waitFor(() => expect(calls.some((c) => c.url === `${BASE}/tasks/schedule`)).toBe(true));
    expect(calls.find((c) => c.url === `${BASE}/tasks/schedule`)!.body).toEqual({
      name: 'nightly', ea_name: 'TrendEA', symbol: 'GBPUSD', timeframe: 'H4', date_from: '2024.01.01', date_to: '2024.06.30',
      initial_deposit: 5000, parameters: {}, param_ranges: { Fast: { min: 5, max: 20, step: 5 } }, optimization_algorithm: 'pso',
      schedule_type: 'daily', schedule_time: '07:30',
    });
  });

  it('asks to sign in and sends nothing when signed out', async () => {
    useAppStore.setState({ token: null });
    renderPage(<ScheduledTasks />, '/optimization/scheduled');
    await screen.findByText('请登录后使用定时任务功能');
    expect(calls).toEqual([]);
  });
});
