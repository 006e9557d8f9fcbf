// Sign-in: stores the tokens, opens the notification socket, starts the synchronisation and
// goes to the dashboard.
import { LockOutlined, UserOutlined } from '@ant-design/icons';
import { Alert, Button, Form, Input } from 'antd';
import { useState } from 'react';
import { Link, useNavigate } from 'react-router-dom';
import { apiClient, takeLoginExpired } from '../../lib/api/client';
import { toast } from '../../lib/feedback';
import { useLanguage } from '../../lib/i18n';
import { useAppStore } from '../../lib/store';
import { syncService } from '../../lib/sync/SyncService';
import { AuthCard } from './AuthCard';
import { cloudSocket } from '../../lib/api/socket';
import { serverErrorText } from './serverErrors';

// After the expired-login path the page is loaded anew at /login: the notice says why, until the
// next sign-in of this page's life.
let expiredNotice: boolean | null = null;
function loginExpiredNotice(): boolean {
  if (expiredNotice === null) expiredNotice = takeLoginExpired();
  return expiredNotice;
}

interface LoginForm {
  username: string;
  password: string;
}

export function LoginPage() {
  const { t } = useLanguage();
  const navigate = useNavigate();
  const [busy, setBusy] = useState(false);
  const expired = loginExpiredNotice();

  const submit = async (values: LoginForm) => {
    if (busy) return;
    setBusy(true);
    try {
      const reply = await apiClient.login(values.username, values.password);
      const data = (reply?.data ?? {}) as { access_token?: string; refresh_token?: string; username?: string };
      if (!data.access_token) {
        toast.error(reply?.message || t.login.failed);
        return;
      }
      const store = useAppStore.getState();
      const refresh = data.refresh_token ?? null;
      store.setToken(data.access_token);
      store.setRefreshToken(refresh);
      store.setUsername(data.username || values.username);
      apiClient.setToken(data.access_token, refresh);
      cloudSocket.connect(data.access_token);
      syncService.startAutoSync(60_000);
      syncService.syncFromCloud().catch(() => undefined);
      expiredNotice = false;
      toast.success(t.login.success);
      navigate('/dashboard');
    } catch (error) {
      toast.error(serverErrorText(error, t, t.login.failed));
    } finally {
      setBusy(false);
    }
  };

  return (
    <AuthCard width={340} heading="QUORVEX" subtitle={t.app.subtitle} glow>
      {expired && (
        <Alert type="warning" showIcon message={t.common.loginExpired} className="auth-alert" data-testid="login-expired" />
      )}
      <Form<LoginForm> layout="vertical" size="middle" onFinish={submit} requiredMark={false}>
        <Form.Item
          name="username"
          label={t.login.username}
          rules={[{ required: true, message: t.login.usernameRequired }]}
        >
          <Input prefix={<UserOutlined />} placeholder={t.login.username} autoComplete="username" />
        </Form.Item>
        <Form.Item
          name="password"
          label={t.login.password}
          rules={[{ required: true, message: t.login.passwordRequired }]}
        >
          <Input.Password prefix={<LockOutlined />} placeholder={t.login.password} autoComplete="current-password" />
        </Form.Item>
        <Form.Item>
          <Button type="primary" htmlType="submit" block loading={busy} style={{ height: 36 }}>
            {t.login.submit}
          </Button>
        </Form.Item>
        <div className="auth-links">
          <Link to="/forgot-password">{t.login.forgotPassword}</Link>
          <Link to="/register">{t.login.register}</Link>
        </div>
      </Form>
    </AuthCard>
  );
}
