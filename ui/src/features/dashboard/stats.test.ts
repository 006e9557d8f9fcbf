// @vitest-environment node
import { describe, expect, it } from 'vitest';
import {
  axisName,
  bestProfitText,
  dashboardStats,
  profitCell,
  profitChartOption,
  statusChartOption,
  statusTag,
  syncOutcome,
  syncTag,
  type OverviewTask,
} from './stats';

const task = (id: number, status: string, best_profit: number | null = null, name = `t${id}`): OverviewTask => ({
  id,
  name,
  status,
  best_profit,
});
const colours = { text: '#aaa', border: '#bbb' };
const names = { running: 'R', completed: 'C', other: 'Other' };

describe('dashboard statistics', () => {
  it.each([
    ['no tasks', { total: 0, by_status: {}, best_profit: null, best_task_id: null }, { running: 0, total: 0, completed: 0, bestProfit: null }, '-'],
    [
      'every task of the store, not a loaded page',
      { total: 1007, by_status: { running: 2, completed: 900, pending: 105 }, best_profit: 812.456, best_task_id: 3 },
      { running: 2, total: 1007, completed: 900, bestProfit: 812.456 },
      '$812.46',
    ],
    [
      'the engine marker is no best profit',
      { total: 1, by_status: { running: 1 }, best_profit: -1.7976931348623157e308, best_task_id: 1 },
      { running: 1, total: 1, completed: 0, bestProfit: null },
      '-',
    ],
    ['a loss is a best profit', { total: 1, by_status: { completed: 1 }, best_profit: -5, best_task_id: 1 }, { running: 0, total: 1, completed: 1, bestProfit: -5 }, '$-5.00'],
  ])('%s', (_name, stored, stats, card) => {
    const s = dashboardStats(stored);
    expect(s).toEqual(stats);
    expect(bestProfitText(s.bestProfit)).toBe(card);
  });
});

describe('profit bars', () => {
  it('takes the newest 20 tasks with a profit, colours by sign and rounds to cents', () => {
    const tasks = [task(99, 'pending')];
    for (let i = 0; i < 25; i++) tasks.push(task(i, 'completed', i % 2 ? -i - 0.456 : i + 0.004, `task-number-${i}`));
    const option = profitChartOption(tasks, colours) as any;
    const data = option.series[0].data;
    expect(data).toHaveLength(20);
    expect(data[0]).toEqual({ value: 0, itemStyle: { color: '#52c41a' } });
    expect(data[1]).toEqual({ value: -1.46, itemStyle: { color: '#ff4d4f' } });
    expect(option.xAxis.data[0]).toBe('task-num…');
    expect(option.xAxis.axisLabel).toEqual({ rotate: 30, color: '#aaa' });
    expect(option.series[0].barWidth).toBe('60%');
  });

  it('is absent when no task has a profit', () => {
    expect(profitChartOption([task(1, 'pending'), task(2, 'running', -1.7976931348623157e308)], colours)).toBeNull();
  });

  it.each([
    [12.345, '12.35'],
    [-0.5, '-0.50'],
    [null, '-'],
    [undefined, '-'],
    [Number.NaN, '-'],
    [-1.7976931348623157e308, '-'],
  ])('profit cell of %s', (value, text) => expect(profitCell(value)).toBe(text));

  it.each([
    ['12345678', '12345678'],
    ['123456789', '12345678…'],
    ['优化任务名称很长的', '优化任务名称很长…'],
  ])('axis name %s', (name, label) => expect(axisName(name)).toBe(label));
});

describe('status ring', () => {
  const slices = (tasks: OverviewTask[]) => {
    const by_status: Record<string, number> = {};
    for (const t of tasks) by_status[t.status] = (by_status[t.status] ?? 0) + 1;
    const stored = { total: tasks.length, by_status, best_profit: null, best_task_id: null };
    const option = statusChartOption(dashboardStats(stored), names, colours) as any;
    return option ? option.series[0].data.map((s: { name: string; value: number }) => [s.name, s.value]) : null;
  };

  it.each([
    ['no tasks', [], null],
    ['only running', [task(1, 'running'), task(2, 'running')], [['R', 2]]],
    ['all three', [task(1, 'running'), task(2, 'completed'), task(3, 'paused'), task(4, 'failed')], [['R', 1], ['C', 1], ['Other', 2]]],
  ])('%s', (_n, tasks, expected) => expect(slices(tasks as OverviewTask[])).toEqual(expected));
});

describe('tags and the Sync toast', () => {
  it.each([
    ['running', { color: 'processing', text: 'run' }],
    ['completed', { color: 'success', text: 'done' }],
    ['pending', { color: 'default', text: 'Pending' }],
    ['failed', { color: 'error', text: 'Failed' }],
    ['scheduled', { color: 'warning', text: 'Scheduled' }],
    ['paused', { text: 'paused' }],
  ])('status %s', (status, look) => expect(statusTag(status, 'run', 'done')).toEqual(look));

  it.each([
    ['local', { color: 'warning', text: 'L' }],
    ['synced', { color: 'success', text: 'S' }],
    ['modified', { color: 'processing', text: 'Modified' }],
    ['odd', { text: 'odd' }],
  ])('sync %s', (s, look) => expect(syncTag(s, 'L', 'S')).toEqual(look));

  it.each([
    [{ synced: 0, failed: 0 }, { kind: 'info', text: 'All synced' }],
    [{ synced: 3, failed: 0 }, { kind: 'success', text: '3 synced' }],
    [{ synced: 0, failed: 2 }, { kind: 'warning', text: '2 sync failed' }],
    [{ synced: 3, failed: 2 }, { kind: 'warning', text: '3 synced, 2 sync failed' }],
  ])('counts %o', (counts, outcome) => expect(syncOutcome(counts)).toEqual(outcome));
});
