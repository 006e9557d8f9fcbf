// The task list: every stored task, a page at a time, with its state, progress, best profit and
// synchronisation state, the cloud Sync button, and per task the run monitor link and deletion.
import { PlusOutlined, SyncOutlined } from '@ant-design/icons';
import { Button, Grid, Popconfirm, Row, Space, Table, Tag, Typography } from 'antd';
import { useState } from 'react';
import { Link, useNavigate } from 'react-router-dom';
import { CloudBadge } from '../../app/CloudBadge';
import { LoadFailure } from '../../components/LoadView';
import { toast } from '../../lib/feedback';
import { type Lang, useLanguage } from '../../lib/i18n';
import { useAppStore } from '../../lib/store';
import { syncService } from '../../lib/sync/SyncService';
import { deleteTaskEverywhere } from '../../lib/taskRemoval';
import type { LocalTask } from '../../lib/types';
import { loadFailureText } from '../../lib/useLoad';
import { PAGE_SIZE, useTaskPage } from './api/useTaskPage';
import { syncOutcome, syncTag } from './stats';
import { statusProgressProfitColumns } from './taskColumns';

// Widths of the fixed columns per language: each holds its longest header word and its figures
// or codes on one line, and the name takes the rest, down to the window's minimum size (1024
// wide). Headers wrap only between words; the action links stack, one a line.
const COLUMN_WIDTHS: Record<Lang, Record<'ea_name' | 'symbol' | 'timeframe' | 'status' | 'progress' | 'best_profit' | 'sync_status' | 'action', number>> = {
  zh: { ea_name: 70, symbol: 72, timeframe: 72, status: 92, progress: 72, best_profit: 96, sync_status: 72, action: 84 },
  en: { ea_name: 70, symbol: 70, timeframe: 90, status: 92, progress: 80, best_profit: 96, sync_status: 72, action: 92 },
};

export function TaskList() {
  const { t, lang } = useLanguage();
  const navigate = useNavigate();
  const signedIn = !!useAppStore((s) => s.token);
  const [page, setPage] = useState(1);
  const { load, reload } = useTaskPage(page);
  const [syncing, setSyncing] = useState(false);
  const tasks = load.data?.tasks ?? [];
  const total = load.data?.total ?? 0;

  const sync = async () => {
    if (!signedIn) {
      toast.warning(t.dashboard.offline);
      return;
    }
    setSyncing(true);
    try {
      const counts = await syncService.syncToCloud();
      if (counts.error !== undefined) {
        toast.error(`${t.optimization.syncFailed}: ${loadFailureText(counts.error, t)}`);
      } else {
        const outcome = syncOutcome(counts);
        toast[outcome.kind](outcome.text);
        // Tasks made elsewhere come down in the same press; the list follows both.
        await syncService.syncFromCloud(true);
      }
      await reload();
    } catch {
      toast.error(t.common.failed);
    } finally {
      setSyncing(false);
    }
  };

  const remove = async (task: LocalTask) => {
    if (await deleteTaskEverywhere(task, t.optimization.cloudCopyNotDeleted, t.common.failed)) {
      toast.success(t.common.success);
      // The last row of the last page gone: show the page before it.
      if (tasks.length === 1 && page > 1) setPage(page - 1);
      else await reload();
    }
  };

  const widths = COLUMN_WIDTHS[lang];
  const screens = Grid.useBreakpoint();
  const columns = [
    {
      title: t.optimization.taskName,
      dataIndex: 'name',
      key: 'name',
      ellipsis: true,
      // The local tag goes under the name, which keeps the column's whole width.
      render: (name: string, row: LocalTask) => (
        <span className="task-name-cell">
          <Link to={`/optimization/${row.id}`} title={name} className="task-name-cell__link">
            {name}
          </Link>
          {row.sync_status === 'local' && <Tag color="warning">{t.backtest.local}</Tag>}
        </span>
      ),
    },
    // A window of the usual size and more leaves the EA name room for a whole one.
    { title: t.optimization.eaName, dataIndex: 'ea_name', key: 'ea_name', ellipsis: true, width: screens.xl ? 120 : widths.ea_name },
    { title: t.optimization.symbol, dataIndex: 'symbol', key: 'symbol', ellipsis: true, width: widths.symbol },
    { title: t.optimization.timeframe, dataIndex: 'timeframe', key: 'timeframe', ellipsis: true, width: widths.timeframe },
    ...statusProgressProfitColumns(t).map((c) => ({ ...c, width: widths[c.key as 'status' | 'progress' | 'best_profit'] })),
    {
      title: t.backtest.syncStatus,
      dataIndex: 'sync_status',
      key: 'sync_status',
      width: widths.sync_status,
      render: (s: string) => {
        const tag = syncTag(s, t.backtest.local, t.backtest.synced);
        return <Tag color={tag.color}>{tag.text}</Tag>;
      },
    },
    {
      title: 'Action',
      key: 'action',
      width: widths.action,
      render: (_: unknown, row: LocalTask) => (
        <Space size={0} direction="vertical" align="start" className="task-actions">
          <Button type="link" size="small" onClick={() => navigate(`/optimization/${row.id}`)}>
            {t.optimization.viewDetail}
          </Button>
          {row.status === 'pending' && (
            <Button type="link" size="small" onClick={() => navigate(`/optimization/${row.id}`)}>
              {t.optimization.start}
            </Button>
          )}
          <Popconfirm
            title={t.optimization.confirmDelete}
            okText={t.common.confirm}
            cancelText={t.common.cancel}
            onConfirm={() => remove(row)}
          >
            <Button type="link" size="small" danger data-testid={`delete-task-${row.id}`}>
              {t.optimization.delete}
            </Button>
          </Popconfirm>
        </Space>
      ),
    },
  ];

  return (
    <div className="page task-list-page" data-testid="task-list-page">
      <Row justify="space-between" align="middle" style={{ marginBottom: 16 }}>
        <Space>
          <Typography.Title level={4} style={{ margin: 0 }}>
            {t.optimization.title}
          </Typography.Title>
          <CloudBadge look="badge" />
        </Space>
        <Space>
          {signedIn && (
            <Button icon={<SyncOutlined />} loading={syncing} onClick={() => void sync()} data-testid="sync-button">
              Sync
            </Button>
          )}
          <Button type="primary" icon={<PlusOutlined />} onClick={() => navigate('/optimization/create')}>
            {t.optimization.create}
          </Button>
        </Space>
      </Row>
      {load.status === 'failed' ? (
        <LoadFailure error={load.error} onRetry={() => void reload()} />
      ) : (
        <Table<LocalTask>
          size="small"
          rowKey="id"
          tableLayout="fixed"
          loading={load.status === 'loading'}
          columns={columns}
          dataSource={tasks}
          locale={{ emptyText: t.dashboard.noData }}
          pagination={{
            current: page,
            pageSize: PAGE_SIZE,
            total,
            showSizeChanger: false,
            onChange: (next) => setPage(next),
          }}
          data-testid="task-table"
        />
      )}
    </div>
  );
}
