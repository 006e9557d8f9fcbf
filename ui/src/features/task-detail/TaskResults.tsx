// What the run found: the best parameters, the AI suggestion and the table of backtest results.
import { Button, Card, Table, Typography } from 'antd';
import { useLanguage } from '../../lib/i18n';
import type { LocalBacktestResult } from '../../lib/types';
import { suggestionParameters } from './taskActions';

export interface TaskResultsProps {
  bestParams: Record<string, string> | null;
  suggestion: string | null;
  onApplySuggestion: () => void;
  results: LocalBacktestResult[];
  green: string;
}

/** A percentage, or "-" when the result has none. */
const percent = (v: number | null | undefined, digits: number) =>
  typeof v === 'number' && Number.isFinite(v) ? `${v.toFixed(digits)}%` : '-';

/**
 * A suggestion of parameters is shown as one "name = value" per input, like the best parameters;
 * any other suggestion (the service's analysis) as its text. The text itself is kept as it came,
 * since applying the suggestion reads it.
 */
export function SuggestionView({ text }: { text: string }) {
  const params = suggestionParameters(text);
  if (!params) return <pre style={{ whiteSpace: 'pre-wrap', maxHeight: 300, overflow: 'auto', margin: 0 }}>{text}</pre>;
  return (
    <div
      data-testid="suggested-params"
      style={{ display: 'grid', gridTemplateColumns: 'repeat(auto-fill, minmax(200px, 1fr))', gap: 6, maxHeight: 300, overflow: 'auto' }}
    >
      {Object.entries(params).map(([name, value]) => (
        <Typography.Text key={name} code>{`${name} = ${value}`}</Typography.Text>
      ))}
    </div>
  );
}

export function TaskResults({ bestParams, suggestion, onApplySuggestion, results, green }: TaskResultsProps) {
  const { t } = useLanguage();
  return (
    <>
      {bestParams && (
        <Card title="Best Params" size="small" style={{ marginBottom: 12 }} data-testid="best-params">
          <div style={{ display: 'grid', gridTemplateColumns: 'repeat(auto-fill, minmax(200px, 1fr))', gap: 6 }}>
            {Object.entries(bestParams).map(([name, value]) => (
              <Typography.Text key={name} code>{`${name} = ${String(value)}`}</Typography.Text>
            ))}
          </div>
        </Card>
      )}

      {suggestion !== null && (
        <Card
          title={t.ai.suggestion}
          size="small"
          style={{ marginBottom: 12 }}
          extra={
            <Button size="small" onClick={onApplySuggestion}>
              {t.ai.applySuggestion}
            </Button>
          }
        >
          <SuggestionView text={suggestion} />
        </Card>
      )}

      {results.length > 0 && (
        <Card title={`${t.backtest.title} (${results.length})`} size="small" data-testid="results">
          <Table<LocalBacktestResult>
            size="small"
            rowKey="id"
            dataSource={results}
            pagination={{ pageSize: 10, showSizeChanger: false }}
            locale={{ emptyText: t.common.noData }}
            columns={[
              { title: 'Iter', dataIndex: 'iteration' },
              {
                title: t.backtest.profit,
                dataIndex: 'profit',
                render: (v: number) => <span style={{ color: v >= 0 ? green : '#ff3355' }}>{`${v >= 0 ? '+' : ''}${v.toFixed(2)}`}</span>,
              },
              // The drawdown is money; its share of the balance is the percentage.
              { title: t.backtest.drawdown, dataIndex: 'max_drawdown', render: (v: number) => v.toFixed(2) },
              {
                title: t.backtest.drawdownPercent,
                dataIndex: 'drawdown_percent',
                render: (v: number | null) => <span data-testid="drawdown-percent">{percent(v, 2)}</span>,
              },
              { title: t.backtest.winRate, dataIndex: 'win_rate', render: (v: number) => percent(v, 1) },
              { title: t.backtest.totalTrades, dataIndex: 'total_trades' },
              {
                title: t.backtest.profitFactor,
                dataIndex: 'profit_factor',
                render: (v: number | null) => (typeof v === 'number' ? v.toFixed(2) : '-'),
              },
            ]}
          />
        </Card>
      )}
    </>
  );
}
