// The dashboard: counts and the best profit over the newest tasks, the profit bars and the
// status ring, the five newest tasks and the signed-in account's AI usage.
import {
  CloudOutlined,
  DisconnectOutlined,
  PlusOutlined,
  ReloadOutlined,
  ThunderboltOutlined,
} from '@ant-design/icons';
import { Button, Card, Col, Row, Space, Spin, Statistic, Table, Tag, Typography } from 'antd';
import { useCallback, useEffect, useMemo, useState } from 'react';
import { Link, useNavigate } from 'react-router-dom';
import { apiClient } from '../../lib/api/client';
import { useLanguage } from '../../lib/i18n';
import { LocalDbClient } from '../../lib/native/localStore';
import { useAppStore } from '../../lib/store';
import type { LocalTask } from '../../lib/types';
import { Chart } from './Chart';
import {
  bestProfitText,
  chartColours,
  computeStats,
  profitChartOption,
  statusChartOption,
} from './stats';
import { profitColour, statusProgressProfitColumns } from './taskColumns';

const EMPTY_STYLE = {
  height: 220,
  display: 'flex',
  alignItems: 'center',
  justifyContent: 'center',
  color: 'var(--text-secondary)',
} as const;

interface AiUsage {
  calls: number;
  tokens: number;
}

export function Dashboard() {
  const { t } = useLanguage();
  const navigate = useNavigate();
  const token = useAppStore((s) => s.token);
  const theme = useAppStore((s) => s.theme);
  const signedIn = !!token;
  const [tasks, setTasks] = useState<LocalTask[]>([]);
  const [usage, setUsage] = useState<AiUsage>({ calls: 0, tokens: 0 });
  const [loading, setLoading] = useState(false);

  const load = useCallback(async () => {
    setLoading(true);
    try {
      await LocalDbClient.init();
      const list = await LocalDbClient.listTasks(50, 0);
      setTasks(Array.isArray(list) ? list : []);
      if (signedIn) {
        try {
          const reply = await apiClient.getAIUsage();
          if (reply?.data) setUsage({ calls: Number(reply.data.calls) || 0, tokens: Number(reply.data.tokens) || 0 });
        } catch {
          // The usage cards are optional: a failure leaves them as they were.
        }
      }
    } catch (e) {
      console.error('Dashboard load failed', e);
    } finally {
      setLoading(false);
    }
  }, [signedIn]);

  useEffect(() => {
    void load();
  }, [load]);

  const stats = useMemo(() => computeStats(tasks), [tasks]);
  // The theme's colours are read from the style variables, which change with the theme.
  const colours = useMemo(() => chartColours(), [theme]);
  const profitOption = useMemo(() => profitChartOption(tasks, colours), [tasks, colours]);
  const ringOption = useMemo(
    () =>
      statusChartOption(
        stats,
        { running: t.dashboard.runningTasks, completed: t.dashboard.completedTasks, other: 'Other' },
        colours,
      ),
    [stats, t, colours],
  );

  const columns = [
    {
      title: t.optimization.taskName,
      dataIndex: 'name',
      key: 'name',
      render: (name: string, row: LocalTask) => <Link to={`/optimization/${row.id}`}>{name}</Link>,
    },
    { title: 'EA', dataIndex: 'ea_name', key: 'ea_name' },
    ...statusProgressProfitColumns(t),
  ];

  return (
    <Spin spinning={loading}>
      <div className="page dashboard-page" data-testid="dashboard-page">
        <Row justify="space-between" align="middle" style={{ marginBottom: 16 }}>
          <Space>
            <Typography.Title level={4} style={{ margin: 0 }}>
              {t.dashboard.title}
            </Typography.Title>
            {signedIn ? (
              <Tag color="success" icon={<CloudOutlined />}>
                Cloud
              </Tag>
            ) : (
              <Tag color="warning" icon={<DisconnectOutlined />}>
                {t.dashboard.offline}
              </Tag>
            )}
          </Space>
          <Space>
            <Button icon={<ReloadOutlined />} onClick={() => void load()}>
              {t.common.refresh}
            </Button>
            <Button type="primary" icon={<PlusOutlined />} onClick={() => navigate('/optimization/create')}>
              {t.optimization.create}
            </Button>
          </Space>
        </Row>

        <Row gutter={[16, 16]}>
          <Col xs={24} sm={8}>
            <Card>
              <Statistic
                title={t.dashboard.runningTasks}
                value={stats.running}
                prefix={<ThunderboltOutlined />}
                valueStyle={{ color: 'var(--color-primary-500)' }}
                data-testid="stat-running"
              />
            </Card>
          </Col>
          <Col xs={24} sm={8}>
            <Card>
              <Statistic title={t.dashboard.totalTasks} value={stats.total} data-testid="stat-total" />
            </Card>
          </Col>
          <Col xs={24} sm={8}>
            <Card>
              <Statistic
                title={t.dashboard.bestProfit}
                value={bestProfitText(stats.bestProfit)}
                valueStyle={{ color: stats.bestProfit === null ? undefined : profitColour(stats.bestProfit) }}
                data-testid="stat-best"
              />
            </Card>
          </Col>
          {signedIn && usage.calls >= 1 && (
            <>
              <Col xs={24} sm={12}>
                <Card>
                  <Statistic title="AI Calls" value={usage.calls} data-testid="stat-ai-calls" />
                </Card>
              </Col>
              <Col xs={24} sm={12}>
                <Card>
                  <Statistic title="AI Tokens" value={usage.tokens} data-testid="stat-ai-tokens" />
                </Card>
              </Col>
            </>
          )}
          <Col xs={24} md={16}>
            <Card title={t.dashboard.profitChart} style={{ height: 280 }}>
              {profitOption ? (
                <Chart option={profitOption} height={220} testId="profit-chart" />
              ) : (
                <div style={EMPTY_STYLE} data-testid="profit-chart-empty">
                  {t.dashboard.noData}
                </div>
              )}
            </Card>
          </Col>
          <Col xs={24} md={8}>
            <Card title={t.dashboard.statusChart} style={{ height: 280 }}>
              {ringOption ? (
                <Chart option={ringOption} height={220} testId="status-chart" />
              ) : (
                <div style={EMPTY_STYLE} data-testid="status-chart-empty">
                  {t.common.noData}
                </div>
              )}
            </Card>
          </Col>
          <Col span={24}>
            <Card title={t.dashboard.recentTasks}>
              <Table<LocalTask>
                size="small"
                rowKey="id"
                columns={columns}
                dataSource={tasks.slice(0, 5)}
                pagination={false}
                locale={{ emptyText: t.dashboard.noData }}
              />
            </Card>
          </Col>
        </Row>
      </div>
    </Spin>
  );
}
