// Registration: creates the account, then the user signs in.
import { Button, Form, Input } from 'antd';
import { useState } from 'react';
import { Link, useNavigate } from 'react-router-dom';
import { apiClient } from '../../lib/api/client';
import { toast } from '../../lib/feedback';
import { useLanguage } from '../../lib/i18n';
import { passwordRule } from '../../lib/password';
import { AuthCard } from './AuthCard';
import { serverErrorText } from './serverErrors';

interface RegisterForm {
  username: string;
  email: string;
  password: string;
  confirmPassword: string;
}

export function RegisterPage() {
  const { t } = useLanguage();
  const navigate = useNavigate();
  const [busy, setBusy] = useState(false);

  const submit = async (values: RegisterForm) => {
    setBusy(true);
    try {
      const reply = await apiClient.register(values.username, values.email, values.password);
      if (reply?.code === 200) {
        toast.success(t.register.success);
        navigate('/login');
      } else {
        toast.error(reply?.message || t.register.failed);
      }
    } catch (error) {
      toast.error(serverErrorText(error, t, t.register.failed));
    } finally {
      setBusy(false);
    }
  };

  return (
    <AuthCard width={380} heading="Quorvex" subtitle={t.register.title}>
      <Form<RegisterForm> layout="vertical" size="middle" onFinish={submit}>
        <Form.Item name="username" rules={[{ required: true, whitespace: true, message: t.register.usernameRequired }]}>
          <Input placeholder={t.register.username} autoComplete="username" />
        </Form.Item>
        <Form.Item
          name="email"
          rules={[
            { required: true, message: t.register.emailRequired },
            { type: 'email', message: t.register.emailInvalid },
          ]}
        >
          <Input placeholder={t.register.email} autoComplete="email" />
        </Form.Item>
        <Form.Item
          name="password"
          rules={[{ required: true, message: t.register.passwordRequired }, passwordRule(t.forgotPassword.passwordMin)]}
        >
          <Input.Password placeholder={t.register.password} autoComplete="new-password" />
        </Form.Item>
        <Form.Item
          name="confirmPassword"
          dependencies={['password']}
          rules={[
            { required: true, message: t.register.confirmRequired },
            ({ getFieldValue }) => ({
              validator: (_, value) =>
                !value || value === getFieldValue('password')
                  ? Promise.resolve()
                  : Promise.reject(new Error(t.register.passwordMismatch)),
            }),
          ]}
        >
          <Input.Password placeholder={t.register.confirmPassword} autoComplete="new-password" />
        </Form.Item>
        <Form.Item>
          <Button type="primary" htmlType="submit" block loading={busy}>
            {t.register.submit}
          </Button>
        </Form.Item>
        <div className="auth-links auth-links--center">
          <Link to="/login">{t.register.toLogin}</Link>
        </div>
      </Form>
    </AuthCard>
  );
}
