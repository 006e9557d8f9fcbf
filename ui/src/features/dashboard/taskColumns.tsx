// Table columns that the dashboard's recent tasks and the task list show alike.
import { Progress, Tag } from 'antd';
import type { LanguageTable } from '../../lib/i18n';
import { isProfit, PROFIT_DOWN, PROFIT_UP, profitCell, statusTag } from './stats';

/** Green for a gain, red for a loss, no colour where there is no best profit. */
export const profitColour = (v: number | null | undefined): string | undefined =>
  isProfit(v) ? (v >= 0 ? PROFIT_UP : PROFIT_DOWN) : undefined;

/** Status tag, progress bar and best profit of a task row. */
export function statusProgressProfitColumns(t: LanguageTable) {
  return [
    {
      title: t.optimization.status,
      dataIndex: 'status',
      key: 'status',
      render: (status: string) => {
        const tag = statusTag(status, t.dashboard.runningTasks, t.dashboard.completedTasks);
        return <Tag color={tag.color}>{tag.text}</Tag>;
      },
    },
    {
      title: t.optimization.progress,
      dataIndex: 'progress',
      key: 'progress',
      width: 160,
      render: (p: number | null) => <Progress percent={p ?? 0} size="small" />,
    },
    {
      title: t.optimization.bestProfit,
      dataIndex: 'best_profit',
      key: 'best_profit',
      // A figure is never broken over lines (at worst cut, whole in the title).
      ellipsis: true,
      render: (v: number | null) => (
        <span style={{ color: profitColour(v) }} title={profitCell(v)}>
          {profitCell(v)}
        </span>
      ),
    },
  ];
}
