import { fireEvent, screen, waitFor, within } from '@testing-library/react';
import { describe, expect, it, vi } from 'vitest';

// jsdom has no canvas: the chart is replaced by its option, written out as JSON.
vi.mock('echarts-for-react/lib/core', () => ({
  default: ({ option }: { option: unknown }) => <pre data-testid="chart-option">{JSON.stringify(option)}</pre>,
}));
import { installMockBridge } from '../../testing/mockBridge';
import { renderPage } from '../../testing/render';
import { BacktestResults } from './BacktestResults';

const result = (id: number, task_id: number, iteration: number, profit: number, parameters = '{"P":"1"}') => ({
  id, task_id, cloud_id: null, iteration, parameters, profit, profit_percent: null, total_trades: 10, win_rate: 55.5,
  max_drawdown: 3.25, drawdown_percent: null as number | null, sharpe_ratio: null, sortino_ratio: null, profit_factor: 1.5,
  avg_profit_trade: null, avg_loss_trade: null, max_consecutive_wins: null, max_consecutive_losses: null,
  sync_status: 'local', created_at: '',
});

function native() {
  const byTask: Record<number, ReturnType<typeof result>[]> = {
    8: [{ ...result(81, 8, 0, 50), max_drawdown: 1881910, drawdown_percent: 18.82 }, result(82, 8, 1, -20, '{}')],
    5: [result(51, 5, 0, 50), result(52, 5, 1, 300)],
  };
  return installMockBridge({
    local_db_init: () => null,
    local_list_tasks: () => [{ id: 8, name: 'Newer' }, { id: 5, name: 'Older' }],
    local_search_tasks: () => [{ id: 8, name: 'Newer' }, { id: 5, name: 'Older' }],
    local_list_backtest_results: (a) => byTask[a.taskId as number] ?? [],
    open_folder_dialog: () => '/tmp/out',
    export_backtest_results_csv: (a) => a.outputPath,
  });
}

const rowIds = () =>
  screen.getAllByRole('row').slice(1).map((row) => row.getAttribute('data-row-key'));

describe('BacktestResults', () => {
  it('lists the newest tasks best first, the newer task winning a tie', async () => {
    const bridge = native();
    renderPage(<BacktestResults />, '/backtest');
    await waitFor(() => expect(rowIds()).toEqual(['52', '81', '51', '82']), { timeout: 8000 });
    expect(bridge.callsOf('local_list_tasks')).toEqual([{ limit: 50, offset: 0 }]);
    expect(screen.getAllByRole('link').map((a) => a.getAttribute('href'))).toEqual([
      '/optimization/5', '/optimization/8', '/optimization/5', '/optimization/8',
    ]);
  });

  it('exports all results, or the chosen task, into the picked folder', async () => {
    const bridge = native();
    renderPage(<BacktestResults />, '/backtest');
    await waitFor(() => expect(rowIds()).toHaveLength(4), { timeout: 8000 });
    fireEvent.click(screen.getByTestId('export-csv'));
    await waitFor(() => expect(bridge.callsOf('export_backtest_results_csv')).toHaveLength(1));
    expect(bridge.callsOf('open_folder_dialog')).toEqual([{ title: 'Export' }]);
    expect(bridge.callsOf('export_backtest_results_csv')[0]).toEqual({ taskId: null, outputPath: '/tmp/out/backtest_results_all.csv' });

    fireEvent.mouseDown(screen.getByRole('combobox'));
    // The option in the open choice (a cut task name in the table carries the same title).
    await waitFor(() => expect(document.querySelector('.ant-select-dropdown [title="Older"]')).not.toBeNull());
    fireEvent.click(document.querySelector('.ant-select-dropdown [title="Older"]')!);
    await waitFor(() => expect(rowIds()).toEqual(['52', '51']), { timeout: 8000 });
    fireEvent.click(screen.getByTestId('export-csv'));
    await waitFor(() => expect(bridge.callsOf('export_backtest_results_csv')).toHaveLength(2));
    expect(bridge.callsOf('export_backtest_results_csv')[1]).toEqual({ taskId: 5, outputPath: '/tmp/out/backtest_results_5.csv' });
  });

  it('compares the ticked rows still listed', async () => {
    native();
    renderPage(<BacktestResults />, '/backtest');
    await waitFor(() => expect(rowIds()).toHaveLength(4), { timeout: 8000 });
    const boxes = screen.getAllByRole('checkbox').slice(1);
    fireEvent.click(boxes[0]);
    expect(screen.queryByTestId('compare')).not.toBeInTheDocument();
    fireEvent.click(boxes[1]);
    fireEvent.click(screen.getByTestId('compare'));
    const dialog = await screen.findByRole('dialog');
    const headers = within(dialog).getAllByRole('columnheader').map((h) => h.textContent);
    expect(headers).toEqual(['指标', '#52 iter1', '#81 iter0']);
    expect(within(dialog).getByText('300.00')).toBeInTheDocument();
    // A drawdown is money, with its share of the balance in brackets when the report gave one.
    expect(within(dialog).getByText('1881910.00 (18.82%)')).toBeInTheDocument();
    expect(within(dialog).getByText('3.25')).toBeInTheDocument();
    const option = JSON.parse((await within(dialog).findByTestId('chart-option')).textContent ?? '{}');
    const byResult = (name: string) =>
      option.series.filter((s: { name: string }) => s.name === name).map((s: { yAxisIndex: number; data: number[] }) => [s.yAxisIndex, s.data[0]]);
    // One axis per metric; the drawdown in money as one of the two has no share.
    expect(byResult('#52 iter1')).toEqual([[0, 300], [1, 55.5], [2, 3.25], [3, 10]]);
    expect(byResult('#81 iter0')).toEqual([[0, 50], [1, 55.5], [2, 1881910], [3, 10]]);
    const colours = new Set(option.series.map((s: { name: string; itemStyle: { color: string } }) => `${s.name}=${s.itemStyle.color}`));
    expect([...colours]).toEqual(['#52 iter1=#00d4ff', '#81 iter0=#52c41a']);
  });

  it('shows the drawdown as money, never money with "%"', async () => {
    native();
    renderPage(<BacktestResults />, '/backtest');
    await waitFor(() => expect(rowIds()).toHaveLength(4), { timeout: 8000 });
    const row81 = document.querySelector('tr[data-row-key="81"]')!.textContent!;
    expect(row81).toContain('1881910.00 (18.82%)');
    expect(document.querySelector('tr[data-row-key="52"]')!.textContent).toContain('3.25');
    expect(document.body.textContent).not.toContain('3.25%');
    expect(screen.getAllByRole('columnheader').map((h) => h.textContent)).toContain('操作');
  });

  it('makes no file for a result without parameters', async () => {
    const bridge = native();
    renderPage(<BacktestResults />, '/backtest');
    await waitFor(() => expect(rowIds()).toHaveLength(4), { timeout: 8000 });
    fireEvent.click(screen.getAllByTestId('row-set')[3]);
    expect(await screen.findByText('暂无数据')).toBeInTheDocument();
    expect(bridge.callsOf('generate_set_file_content')).toHaveLength(0);
  });
});
