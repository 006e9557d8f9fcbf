// The results page: stored backtests of the newest tasks, best profit first, filtered by task,
// shown in detail or side by side, and exported as a `.set` or a CSV table.
import { Suspense, lazy, useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { Link } from 'react-router-dom';
import { Alert, Button, Card, Descriptions, Empty, Modal, Select, Space, Table, Tag, Tooltip, Typography } from 'antd';
import { EyeOutlined, FileTextOutlined } from '@ant-design/icons';
import { invokeCommand } from '../../lib/bridge';
import { downloadText } from '../../lib/download';
import { failureText, toast } from '../../lib/feedback';
import { useLanguage } from '../../lib/i18n';
import { LocalDbClient } from '../../lib/native/localStore';
import { useAppStore } from '../../lib/store';
import { joinFolder } from '../../lib/terminalPaths';
import type { LocalBacktestResult, LocalTask } from '../../lib/types';
import { compareChartOption, seriesName } from './compareChart';
import {
  MAX_LOADED_RESULTS, drawdownText, loadResults, optionalFixed, parametersOf, selectedInList, setFileName, signedMoney, sortByProfit, taskLabel,
} from './resultsModel';
import { TerminalClient } from '../../lib/native/terminal';
import { useTaskSearch } from '../../lib/useTaskSearch';

const red = '#ff3355';

// The charts library loads only when a comparison is drawn.
const CompareChart = lazy(() => import('./CompareChart'));

export function BacktestResults() {
  const { t } = useLanguage();
  const theme = useAppStore((s) => s.theme);
  // The bright green of the dark theme is unreadable on white.
  const green = theme === 'light' ? '#15994c' : '#00ff88';
  const money = (v: number) => (
    <span style={{ color: v >= 0 ? green : red }} title={signedMoney(v)}>
      {signedMoney(v)}
    </span>
  );
  const [tasks, setTasks] = useState<LocalTask[]>([]);
  const [rows, setRows] = useState<LocalBacktestResult[]>([]);
  const [capped, setCapped] = useState(false);
  const [loading, setLoading] = useState(false);
  const [filter, setFilter] = useState<number | undefined>(undefined);
  const [selected, setSelected] = useState<number[]>([]);
  const [detail, setDetail] = useState<LocalBacktestResult | null>(null);
  const [comparing, setComparing] = useState(false);
  const mounted = useRef(true);
  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);

  const taskSearch = useTaskSearch();
  const names = useMemo(() => new Map(tasks.map((task) => [task.id, task.name])), [tasks]);

  const fullLoad = useCallback(async () => {
    setLoading(true);
    try {
      await LocalDbClient.init();
      const list = await LocalDbClient.listTasks(50, 0);
      const loaded = await loadResults(list.map((task) => task.id), (id) => LocalDbClient.listBacktestResults(id));
      if (!mounted.current) return;
      setTasks(list);
      setRows(loaded.rows);
      setCapped(loaded.capped);
    } catch (e) {
      console.error('load backtest results failed', e);
    } finally {
      if (mounted.current) setLoading(false);
    }
  }, []);

  useEffect(() => {
    void fullLoad();
  }, [fullLoad]);

  const choose = async (taskId: number | undefined) => {
    setFilter(taskId);
    if (taskId === undefined) return fullLoad();
    try {
      const list = await LocalDbClient.listBacktestResults(taskId);
      if (!mounted.current) return;
      const limited = list.slice(0, MAX_LOADED_RESULTS);
      setRows(sortByProfit(limited));
      setCapped(list.length > limited.length);
    } catch {
      // The filter's load changes nothing when it fails.
    }
  };

  const downloadSet = async (row: LocalBacktestResult) => {
    try {
      const parameters = parametersOf(row.parameters);
      if (Object.keys(parameters).length === 0) return toast.warning(t.common.noData);
      const text = await TerminalClient.generateSetFileContent(parameters, null);
      downloadText(setFileName(names.get(row.task_id), row.task_id, row.iteration), text);
      toast.success(t.common.success);
    } catch (e) {
      toast.error(failureText(e, t.common.failed));
    }
  };

  const exportCsv = async () => {
    try {
      const folder = await invokeCommand<string | null>('open_folder_dialog', { title: 'Export' });
      if (!folder) return;
      const outputPath = joinFolder(folder, `backtest_results_${filter ?? 'all'}.csv`);
      await invokeCommand('export_backtest_results_csv', { taskId: filter ?? null, outputPath });
      toast.success(t.common.success);
    } catch (e) {
      toast.error(failureText(e, t.common.failed));
    }
  };

  const compared = useMemo(() => selectedInList(rows, selected), [rows, selected]);
  const textColour = theme === 'dark' ? '#8c8ca1' : '#666666';
  const borderColour = theme === 'dark' ? 'rgba(90,90,112,0.3)' : 'rgba(200,200,200,0.3)';

  const chart = useMemo(
    () =>
      compareChartOption(
        compared,
        { profit: t.backtest.profit, winRate: t.backtest.winRate, drawdown: t.backtest.drawdown, totalTrades: t.backtest.totalTrades },
        { text: textColour, border: borderColour },
      ),
    [compared, t, textColour, borderColour],
  );

  const metricRows: { key: string; metric: string; cell: (r: LocalBacktestResult) => React.ReactNode }[] = [
    { key: 'profit', metric: t.backtest.profit, cell: (r) => <span style={{ color: r.profit >= 0 ? green : red }}>{r.profit.toFixed(2)}</span> },
    { key: 'win', metric: t.backtest.winRate, cell: (r) => `${r.win_rate.toFixed(1)}%` },
    { key: 'dd', metric: t.backtest.drawdown, cell: (r) => drawdownText(r) },
    { key: 'trades', metric: t.backtest.totalTrades, cell: (r) => r.total_trades },
    { key: 'pf', metric: t.backtest.profitFactor, cell: (r) => optionalFixed(r.profit_factor) },
    { key: 'sharpe', metric: t.backtest.sharpeRatio, cell: (r) => optionalFixed(r.sharpe_ratio) },
  ];

  const syncTag = (s: string | null | undefined) =>
    s === 'synced' ? <Tag color="success">{t.backtest.synced}</Tag> : <Tag color="warning">{t.backtest.local}</Tag>;

  let detailParams: Record<string, string> = {};
  try {
    detailParams = detail ? parametersOf(detail.parameters) : {};
  } catch {
    detailParams = {};
  }

  return (
    <div data-page="backtest-results">
      <Space style={{ display: 'flex', justifyContent: 'space-between', marginBottom: 12 }} wrap>
        <Typography.Title level={4} style={{ margin: 0 }}>{t.backtest.title}</Typography.Title>
        <Space wrap>
          <Select<number>
            allowClear
            style={{ width: 220 }}
            placeholder={t.backtest.filterByTask}
            value={filter}
            onChange={(v) => void choose(v ?? undefined)}
            showSearch
            filterOption={false}
            onSearch={taskSearch.search}
            loading={taskSearch.searching}
            options={taskSearch.options}
            data-testid="task-filter"
          />
          {selected.length >= 2 && (
            <Button onClick={() => setComparing(true)} data-testid="compare">{`${t.backtest.compare}(${selected.length})`}</Button>
          )}
          <Button onClick={exportCsv} data-testid="export-csv">{t.backtest.export}</Button>
          <Button onClick={() => void fullLoad()} data-testid="refresh">{t.backtest.refresh}</Button>
        </Space>
      </Space>

      {capped && (
        <Alert
          type="info"
          showIcon
          style={{ marginBottom: 8 }}
          message={t.backtest.capped.replace('{n}', String(MAX_LOADED_RESULTS))}
          data-testid="capped"
        />
      )}

      <Table<LocalBacktestResult>
        size="small"
        rowKey="id"
        loading={loading}
        dataSource={rows}
        pagination={{ pageSize: 15, showSizeChanger: false }}
        rowSelection={{ selectedRowKeys: selected, preserveSelectedRowKeys: true, onChange: (keys) => setSelected(keys as number[]) }}
        locale={{ emptyText: <Empty description={t.backtest.noResults} /> }}
        // Figures stay on one line (at worst cut, whole in the title); each fixed column holds its
        // figures and its longest header word (headers wrap between words), and the name takes the
        // rest down to the window's minimum size.
        tableLayout="fixed"
        columns={[
          {
            title: t.optimization.taskName,
            dataIndex: 'task_id',
            // A long name is cut, never pushing the figures and actions out of the window.
            ellipsis: { showTitle: true },
            render: (id: number) => <Link to={`/optimization/${id}`}>{taskLabel(names, id)}</Link>,
          },
          { title: 'Iter', dataIndex: 'iteration', width: 44, ellipsis: true },
          { title: t.backtest.profit, dataIndex: 'profit', width: 112, ellipsis: true, render: money },
          {
            title: t.backtest.drawdown,
            dataIndex: 'max_drawdown',
            width: 148,
            ellipsis: true,
            render: (_: number, r) => <span title={drawdownText(r)}>{drawdownText(r)}</span>,
          },
          { title: t.backtest.winRate, dataIndex: 'win_rate', width: 64, ellipsis: true, render: (v: number) => `${v.toFixed(1)}%` },
          { title: t.backtest.totalTrades, dataIndex: 'total_trades', width: 64, ellipsis: true },
          { title: t.backtest.profitFactor, dataIndex: 'profit_factor', width: 62, ellipsis: true, render: (v: number | null) => optionalFixed(v) },
          { title: t.backtest.syncStatus, dataIndex: 'sync_status', width: 72, render: syncTag },
          {
            title: t.optimization.action,
            key: 'action',
            width: 72,
            render: (_: unknown, row) => (
              <Space size={4}>
                <Button size="small" icon={<EyeOutlined />} onClick={() => setDetail(row)} data-testid="row-detail" />
                <Tooltip title={t.backtest.exportSet}>
                  <Button size="small" icon={<FileTextOutlined />} onClick={() => void downloadSet(row)} data-testid="row-set" />
                </Tooltip>
              </Space>
            ),
          },
        ]}
      />

      <Modal title={t.backtest.detail} open={detail !== null} width={560} footer={null} onCancel={() => setDetail(null)}>
        {detail && (
          <>
            <Descriptions bordered size="small" column={2}>
              <Descriptions.Item label="ID">{detail.id}</Descriptions.Item>
              <Descriptions.Item label={t.optimization.taskName}>{taskLabel(names, detail.task_id)}</Descriptions.Item>
              <Descriptions.Item label="Iter">{detail.iteration}</Descriptions.Item>
              <Descriptions.Item label={t.backtest.profit}>{money(detail.profit)}</Descriptions.Item>
              <Descriptions.Item label={t.backtest.winRate}>{`${detail.win_rate.toFixed(1)}%`}</Descriptions.Item>
              <Descriptions.Item label={t.backtest.drawdown}>{drawdownText(detail)}</Descriptions.Item>
              <Descriptions.Item label={t.backtest.totalTrades}>{detail.total_trades}</Descriptions.Item>
              <Descriptions.Item label={t.backtest.profitFactor}>{optionalFixed(detail.profit_factor)}</Descriptions.Item>
              <Descriptions.Item label={t.backtest.sharpeRatio}>{optionalFixed(detail.sharpe_ratio)}</Descriptions.Item>
              <Descriptions.Item label={t.backtest.syncStatus}>{syncTag(detail.sync_status)}</Descriptions.Item>
            </Descriptions>
            {Object.keys(detailParams).length > 0 && (
              <Card title={t.backtest.parameters} size="small" style={{ marginTop: 12 }}>
                <div style={{ display: 'grid', gridTemplateColumns: 'repeat(auto-fill, minmax(180px, 1fr))', gap: 6 }}>
                  {Object.entries(detailParams).map(([k, v]) => (
                    <Typography.Text key={k} code>{`${k} = ${v}`}</Typography.Text>
                  ))}
                </div>
              </Card>
            )}
          </>
        )}
      </Modal>

      <Modal title={t.backtest.compareTitle} open={comparing} width={700} footer={null} onCancel={() => setComparing(false)}>
        {compared.length >= 2 && (
          <Suspense fallback={<div style={{ height: 300 }} />}>
            <CompareChart option={chart} />
          </Suspense>
        )}
        <Table
          size="small"
          pagination={false}
          rowKey="key"
          dataSource={metricRows}
          data-testid="compare-table"
          columns={[
            { title: t.backtest.metric, dataIndex: 'metric' },
            ...compared.map((r) => ({ title: seriesName(r), key: String(r.id), render: (_: unknown, m: (typeof metricRows)[number]) => m.cell(r) })),
          ]}
        />
      </Modal>
    </div>
  );
}

export default BacktestResults;
