// The guarded layout: side menu, header (user, terminal tag, bell, logout), content, footer.
import {
  BarChartOutlined,
  ClockCircleOutlined,
  CopyOutlined,
  DashboardOutlined,
  LogoutOutlined,
  SettingOutlined,
  ShopOutlined,
  ThunderboltOutlined,
  UserOutlined,
} from '@ant-design/icons';
import { Button, Layout, Menu, Tag, Typography, type MenuProps } from 'antd';
import { useEffect, useState } from 'react';
import { Outlet, useLocation, useNavigate } from 'react-router-dom';
import { addNotification, NotificationBell, type NotificationEntry } from '../../components/NotificationBell';
import { useLanguage } from '../../lib/i18n';
import { setNotificationSink, useCloudNotifications } from '../../lib/notifications';
import { signOut } from '../../lib/session';
import { useAppStore } from '../../lib/store';
import { useTerminalStatus } from '../../lib/terminalStatus';

export const APP_VERSION: string = __APP_VERSION__;

export function MainLayout() {
  const { t } = useLanguage();
  const navigate = useNavigate();
  const location = useLocation();
  const username = useAppStore((s) => s.username);
  const token = useAppStore((s) => s.token);
  const mt5Connected = useAppStore((s) => s.mt5Connected);
  const logout = signOut;
  const [entries, setEntries] = useState<NotificationEntry[]>([]);
  const [openKeys] = useState<string[]>(() =>
    location.pathname.startsWith('/optimization') ? ['/optimization-group'] : [],
  );

  useCloudNotifications();
  useTerminalStatus();

  useEffect(() => {
    setNotificationSink((record) => setEntries((list) => addNotification(list, record)));
    return () => setNotificationSink(null);
  }, []);

  const items: MenuProps['items'] = [
    { key: '/dashboard', icon: <DashboardOutlined />, label: t.nav.dashboard },
    {
      key: '/optimization-group',
      icon: <ThunderboltOutlined />,
      label: t.nav.optimization,
      children: [
        { key: '/optimization', label: t.nav.taskList },
        { key: '/optimization/scheduled', icon: <ClockCircleOutlined />, label: t.nav.scheduledTasks },
      ],
    },
    { key: '/backtest', icon: <BarChartOutlined />, label: t.nav.backtest },
    { key: '/analysis', icon: <CopyOutlined />, label: t.nav.aiAnalysis },
    { key: '/templates/market', icon: <ShopOutlined />, label: t.nav.strategyMarket },
    { key: '/settings', icon: <SettingOutlined />, label: t.nav.settings },
  ];

  return (
    <Layout className="main-layout">
      <Layout.Sider width={180} className="main-sider">
        <div className="brand">
          <Typography.Title level={4} className="tech-gradient-text brand__text">
            QUORVEX
          </Typography.Title>
        </div>
        <Menu
          theme="dark"
          mode="inline"
          items={items}
          selectedKeys={[location.pathname]}
          defaultOpenKeys={openKeys}
          onClick={({ key }) => navigate(key)}
        />
      </Layout.Sider>
      <Layout>
        <Layout.Header className="main-header">
          <span className="main-header__user">
            <UserOutlined /> <span data-testid="header-username">{username}</span>
          </span>
          <span className="main-header__right">
            <Tag color={mt5Connected ? 'success' : 'default'} className="mt5-tag">
              MT5 {mt5Connected ? t.settings.connected : t.settings.disconnected}
            </Tag>
            {token && (
              <NotificationBell
                entries={entries}
                onMarkAllRead={() => setEntries((list) => list.map((e) => ({ ...e, read: true })))}
                onClearAll={() => setEntries([])}
              />
            )}
            <Button
              type="text"
              danger
              size="small"
              icon={<LogoutOutlined />}
              onClick={() => {
                logout();
                navigate('/login');
              }}
            >
              {t.nav.logout}
            </Button>
          </span>
        </Layout.Header>
        <Layout.Content className="main-content">
          <Outlet />
        </Layout.Content>
        <Layout.Footer className="main-footer">Quorvex v{APP_VERSION}</Layout.Footer>
      </Layout>
    </Layout>
  );
}
