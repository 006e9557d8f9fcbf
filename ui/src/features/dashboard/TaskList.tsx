// The task list: the newest tasks with their state, progress, best profit and synchronisation
// state, the cloud Sync button, and per task the run monitor link and deletion.
import { CloudOutlined, DisconnectOutlined, PlusOutlined, SyncOutlined } from '@ant-design/icons';
import { Badge, Button, Popconfirm, Row, Space, Spin, Table, Tag, Typography } from 'antd';
import { useCallback, useEffect, useState } from 'react';
import { Link, useNavigate } from 'react-router-dom';
import { apiClient } from '../../lib/api/client';
import { toast } from '../../lib/feedback';
import { useLanguage } from '../../lib/i18n';
import { LocalDbClient } from '../../lib/native/localStore';
import { useAppStore } from '../../lib/store';
import { syncService } from '../../lib/sync/SyncService';
import type { LocalTask } from '../../lib/types';
import { syncOutcome, syncTag } from './stats';
import { statusProgressProfitColumns } from './taskColumns';

export function TaskList() {
  const { t } = useLanguage();
  const navigate = useNavigate();
  const signedIn = !!useAppStore((s) => s.token);
  const [tasks, setTasks] = useState<LocalTask[]>([]);
  const [loading, setLoading] = useState(false);
  const [syncing, setSyncing] = useState(false);

  const load = useCallback(async () => {
    setLoading(true);
    try {
      await LocalDbClient.init();
      const list = await LocalDbClient.listTasks(50, 0);
      setTasks(Array.isArray(list) ? list : []);
    } catch {
      toast.error(t.common.failed);
    } finally {
      setLoading(false);
    }
  }, [t]);

  useEffect(() => {
    void load();
  }, [load]);

  const sync = async () => {
    if (!signedIn) {
      toast.warning(t.dashboard.offline);
      return;
    }
    setSyncing(true);
    try {
      const outcome = syncOutcome(await syncService.syncToCloud());
      toast[outcome.kind](outcome.text);
      await load();
    } catch {
      toast.error(t.common.failed);
    } finally {
      setSyncing(false);
    }
  };

  const remove = async (task: LocalTask) => {
    try {
      if (task.cloud_id !== null && task.cloud_id !== undefined) await apiClient.deleteTask(task.cloud_id);
      await LocalDbClient.deleteTask(task.id);
      toast.success(t.common.success);
      await load();
    } catch {
      toast.error(t.common.failed);
    }
  };

  const columns = [
    {
      title: t.optimization.taskName,
      dataIndex: 'name',
      key: 'name',
      render: (name: string, row: LocalTask) => (
        <Space size={4}>
          <Link to={`/optimization/${row.id}`}>{name}</Link>
          {row.sync_status === 'local' && <Tag color="warning">{t.backtest.local}</Tag>}
        </Space>
      ),
    },
    { title: t.optimization.eaName, dataIndex: 'ea_name', key: 'ea_name' },
    { title: t.optimization.symbol, dataIndex: 'symbol', key: 'symbol' },
    { title: t.optimization.timeframe, dataIndex: 'timeframe', key: 'timeframe' },
    ...statusProgressProfitColumns(t),
    {
      title: t.backtest.syncStatus,
      dataIndex: 'sync_status',
      key: 'sync_status',
      render: (s: string) => {
        const tag = syncTag(s, t.backtest.local, t.backtest.synced);
        return <Tag color={tag.color}>{tag.text}</Tag>;
      },
    },
    {
      title: 'Action',
      key: 'action',
      render: (_: unknown, row: LocalTask) => (
        <Space size={0}>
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
          {signedIn ? (
            <Badge
              status="success"
              text={
                <span>
                  <CloudOutlined /> Cloud
                </span>
              }
            />
          ) : (
            <Badge
              status="warning"
              text={
                <span>
                  <DisconnectOutlined /> {t.dashboard.offline}
                </span>
              }
            />
          )}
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
      <Spin spinning={loading}>
        <Table<LocalTask>
          size="small"
          rowKey="id"
          columns={columns}
          dataSource={tasks}
          pagination={{ pageSize: 10, showSizeChanger: false }}
        />
      </Spin>
    </div>
  );
}
