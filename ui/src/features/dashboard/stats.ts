// Figures of the overview pages computed from the loaded task list: the statistic cards, the
// chart options of the profit bars and the status ring, and the status and sync tags.

import type { TaskStats } from '../../lib/native/localStore';
import { isProfit, realBestProfit } from '../../lib/profit';

export interface OverviewTask {
  id: number;
  name: string;
  ea_name?: string;
  status: string;
  progress?: number | null;
  best_profit?: number | null;
  sync_status?: string;
  cloud_id?: number | null;
}

export interface DashboardStats {
  running: number;
  total: number;
  completed: number;
  /** The largest best profit among the tasks that have one; null when none has. */
  bestProfit: number | null;
}

export { isProfit };

const hasProfit = (t: OverviewTask): t is OverviewTask & { best_profit: number } => isProfit(t.best_profit);

/** The cards' figures from the store's figures over every task. */
export function dashboardStats(s: TaskStats): DashboardStats {
  const count = (status: string) => s.by_status?.[status] ?? 0;
  return {
    running: count('running'),
    total: s.total ?? 0,
    completed: count('completed'),
    bestProfit: realBestProfit(s.best_profit),
  };
}

/** The best-profit card's text: "$" and two decimals, or "-" when no task has a best profit. */
export function bestProfitText(best: number | null): string {
  return best === null ? '-' : `$${best.toFixed(2)}`;
}

/** A profit in a table cell: two decimals, or "-" when none. */
export function profitCell(value: number | null | undefined): string {
  return isProfit(value) ? value.toFixed(2) : '-';
}

export const PROFIT_UP = '#52c41a';
export const PROFIT_DOWN = '#ff4d4f';

/** A task name on the bar chart's axis: its first 8 characters and "…" when longer. */
export function axisName(name: string): string {
  const chars = Array.from(name);
  return chars.length > 8 ? `${chars.slice(0, 8).join('')}…` : name;
}

export interface ChartColours {
  text: string;
  border: string;
}

/** The theme's secondary-text and border colours, read from the style variables. */
export function chartColours(root: Element | null = typeof document === 'undefined' ? null : document.documentElement): ChartColours {
  const css = root ? getComputedStyle(root) : null;
  const read = (name: string, fallback: string) => css?.getPropertyValue(name).trim() || fallback;
  return { text: read('--text-secondary', '#4b5563'), border: read('--border-default', '#e5e7eb') };
}

/** The bar chart of best profits over the newest 20 tasks that have one; null when none has. */
export function profitChartOption(tasks: OverviewTask[], colours: ChartColours): Record<string, unknown> | null {
  const withProfit = tasks.filter(hasProfit).slice(0, 20);
  if (withProfit.length === 0) return null;
  return {
    backgroundColor: 'transparent',
    tooltip: { trigger: 'axis' },
    // The grid grows to hold the axis labels: a fixed margin cut large profits to "00,000".
    grid: { left: 8, right: 16, top: 16, bottom: 8, containLabel: true },
    xAxis: {
      type: 'category',
      data: withProfit.map((t) => axisName(t.name)),
      axisLabel: { rotate: 30, color: colours.text },
      axisLine: { lineStyle: { color: colours.border } },
    },
    yAxis: {
      type: 'value',
      axisLabel: { color: colours.text },
      splitLine: { lineStyle: { color: colours.border, opacity: 0.3 } },
    },
    series: [
      {
        type: 'bar',
        barWidth: '60%',
        data: withProfit.map((t) => ({
          value: Math.round(t.best_profit * 100) / 100,
          itemStyle: { color: t.best_profit >= 0 ? PROFIT_UP : PROFIT_DOWN },
        })),
      },
    ],
  };
}

export interface RingNames {
  running: string;
  completed: string;
  other: string;
}

/** The status ring (running, completed, other; empty slices left out); null without tasks. */
export function statusChartOption(stats: DashboardStats, names: RingNames, colours: ChartColours): Record<string, unknown> | null {
  if (stats.total === 0) return null;
  const other = Math.max(0, stats.total - stats.running - stats.completed);
  const slices = [
    { name: names.running, value: stats.running, itemStyle: { color: '#1890ff' } },
    { name: names.completed, value: stats.completed, itemStyle: { color: '#52c41a' } },
    { name: names.other, value: other, itemStyle: { color: '#666' } },
  ].filter((s) => s.value > 0);
  return {
    backgroundColor: 'transparent',
    tooltip: { trigger: 'item' },
    // The slices are named in a legend under the ring: labels beside it had no room in a card a
    // third of the page wide and were left out.
    legend: { bottom: 0, left: 'center', itemWidth: 10, itemHeight: 10, textStyle: { color: colours.text } },
    series: [
      {
        type: 'pie',
        radius: ['45%', '70%'],
        center: ['50%', '44%'],
        label: { show: false },
        data: slices,
      },
    ],
  };
}

export interface TagLook {
  color?: string;
  text: string;
}

/** The status tag; `runningText` and `completedText` come from the language table. */
export function statusTag(status: string, runningText: string, completedText: string): TagLook {
  switch (status) {
    case 'running':
      return { color: 'processing', text: runningText };
    case 'completed':
      return { color: 'success', text: completedText };
    case 'pending':
      return { color: 'default', text: 'Pending' };
    case 'failed':
      return { color: 'error', text: 'Failed' };
    case 'scheduled':
      return { color: 'warning', text: 'Scheduled' };
    case 'cancelled':
      return { color: 'default', text: 'Cancelled' };
    default:
      return { text: status };
  }
}

/** The synchronisation tag of the task list. */
export function syncTag(syncStatus: string, localText: string, syncedText: string): TagLook {
  switch (syncStatus) {
    case 'local':
      return { color: 'warning', text: localText };
    case 'synced':
      return { color: 'success', text: syncedText };
    case 'modified':
      return { color: 'processing', text: 'Modified' };
    default:
      return { text: syncStatus };
  }
}

/** The toast after Sync: both counts when anything happened, else "All synced". */
export function syncOutcome(counts: { synced: number; failed: number }): { kind: 'success' | 'warning' | 'info'; text: string } {
  const parts: string[] = [];
  if (counts.synced > 0) parts.push(`${counts.synced} synced`);
  if (counts.failed > 0) parts.push(`${counts.failed} sync failed`);
  if (parts.length === 0) return { kind: 'info', text: 'All synced' };
  return { kind: counts.failed > 0 ? 'warning' : 'success', text: parts.join(', ') };
}
