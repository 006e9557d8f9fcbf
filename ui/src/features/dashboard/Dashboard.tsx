// The dashboard: counts and the best profit over the newest tasks, the profit bars and the
// status ring, the five newest tasks and the signed-in account's AI usage.
import { PlusOutlined, ReloadOutlined, ThunderboltOutlined } from '@ant-design/icons';
import { Button, Card, Col, Row, Space, Statistic, Table, Typography } from 'antd';
import { useMemo } from 'react';
import { Link, useNavigate } from 'react-router-dom';
import { CloudBadge } from '../../app/CloudBadge';
import { LoadView } from '../../components/LoadView';
import { useLanguage } from '../../lib/i18n';
import { useAppStore } from '../../lib/store';
import type { LocalTask } from '../../lib/types';
import { useDashboardData, type DashboardData } from './api/useDashboardData';
import { Chart } from './Chart';
import { bestProfitText, chartColours, dashboardStats, profitChartOption, statusChartOption } from './stats';
import { profitColour, statusProgressProfitColumns } from './taskColumns';

const EMPTY_STYLE = {
  height: 220,
  display: 'flex',
  alignItems: 'center',
  justifyContent: 'center',
  color: 'var(--text-secondary)',
} as const;

export function Dashboard() {
  const { t } = useLanguage();
  const navigate = useNavigate();
  const signedIn = !!useAppStore((s) => s.token);
  const { load, reload } = useDashboardData(signedIn);

  return (
    <div className="page dashboard-page" data-testid="dashboard-page">
      <Row justify="space-between" align="middle" style={{ marginBottom: 16 }}>
        <Space>
          <Typography.Title level={4} style={{ margin: 0 }}>
            {t.dashboard.title}
          </Typography.Title>
          <CloudBadge look="tag" />
        </Space>
        <Space>
          <Button icon={<ReloadOutlined />} onClick={() => void reload()}>
            {t.common.refresh}
          </Button>
          <Button type="primary" icon={<PlusOutlined />} onClick={() => navigate('/optimization/create')}>
            {t.optimization.create}
          </Button>
        </Space>
      </Row>
      <LoadView load={load} onRetry={() => void reload()}>
        {(data) => <DashboardBody data={data} signedIn={signedIn} />}
      </LoadView>
    </div>
  );
}

function DashboardBody({ data, signedIn }: { data: DashboardData; signedIn: boolean }) {
  const { t } = useLanguage();
  const theme = useAppStore((s) => s.theme);
  const { newest: tasks, usage } = data;
  const stats = useMemo(() => dashboardStats(data.stats), [data.stats]);
  // The theme's colours are read from the style variables, which change with the theme.
  // eslint-disable-next-line react-hooks/exhaustive-deps
  const colours = useMemo(() => chartColours(), [theme]);
  const profitOption = useMemo(() => profitChartOption(tasks, colours), [tasks, colours]);
  const ringOption = useMemo(
    () =>
      statusChartOption(
        stats,
        { running: t.dashboard.runningTasks, completed: t.dashboard.completedTasks, other: t.dashboard.other },
        colours,
      ),
    [stats, t, colours],
  );

  const columns = [
    {
      title: t.optimization.taskName,
      dataIndex: 'name',
      key: 'name',
      // A long name is cut (whole in the title), never wrapped over the row.
      ellipsis: true,
      render: (name: string, row: LocalTask) => (
        <Link to={`/optimization/${row.id}`} title={name}>
          {name}
        </Link>
      ),
    },
    { title: 'EA', dataIndex: 'ea_name', key: 'ea_name', ellipsis: true, width: 110 },
    ...statusProgressProfitColumns(t).map((c) => ({ ...c, width: c.key === 'progress' ? 160 : c.key === 'status' ? 100 : 120 })),
  ];

  return (
    <>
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
          {signedIn && usage !== null && usage.calls >= 1 && (
            <>
              <Col xs={24} sm={12}>
                <Card>
                  <Statistic title={t.dashboard.aiCalls} value={usage.calls} data-testid="stat-ai-calls" />
                </Card>
              </Col>
              <Col xs={24} sm={12}>
                <Card>
                  <Statistic title={t.dashboard.aiTokens} value={usage.tokens} data-testid="stat-ai-tokens" />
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
                <Chart option={ringOption} height={220} testId="status-chart" renderer="svg" />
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
                tableLayout="fixed"
                columns={columns}
                dataSource={tasks.slice(0, 5)}
                pagination={false}
                locale={{ emptyText: t.dashboard.noData }}
              />
            </Card>
          </Col>
        </Row>
    </>
  );
}
