// Password reset in two steps: a code sent to the e-mail address, then the code and a new password.
import { Button, Form, Input, Steps } from 'antd';
import { useState } from 'react';
import { Link, useNavigate } from 'react-router-dom';
import { apiClient } from '../../lib/api/client';
import { toast } from '../../lib/feedback';
import { useLanguage } from '../../lib/i18n';
import { passwordRule } from '../../lib/password';
import { AuthCard } from './AuthCard';
import { serverErrorText } from './serverErrors';

export function ForgotPasswordPage() {
  const { t } = useLanguage();
  const navigate = useNavigate();
  const [step, setStep] = useState(0);
  const [email, setEmail] = useState('');
  const [busy, setBusy] = useState(false);

  const sendCode = async (values: { email: string }) => {
    setBusy(true);
    try {
      const reply = await apiClient.forgotPassword(values.email);
      if (reply?.code === 200) {
        toast.success(t.forgotPassword.codeSent);
        setEmail(values.email);
        setStep(1);
      } else {
        toast.error(reply?.message || t.forgotPassword.sendFailed);
      }
    } catch (error) {
      toast.error(serverErrorText(error, t, t.forgotPassword.sendFailed));
    } finally {
      setBusy(false);
    }
  };

  const reset = async (values: { code: string; newPassword: string }) => {
    setBusy(true);
    try {
      const reply = await apiClient.resetPassword(email, values.code, values.newPassword);
      if (reply?.code === 200) {
        toast.success(t.forgotPassword.resetSuccess);
        navigate('/login');
      } else {
        toast.error(reply?.message || t.forgotPassword.resetFailed);
      }
    } catch (error) {
      toast.error(serverErrorText(error, t, t.forgotPassword.resetFailed));
    } finally {
      setBusy(false);
    }
  };

  return (
    <AuthCard width={380} heading="Quorvex" subtitle={t.forgotPassword.title}>
      <Steps
        size="small"
        current={step}
        items={[{ title: t.forgotPassword.step1 }, { title: t.forgotPassword.step2 }]}
        style={{ marginBottom: 20 }}
      />
      {step === 0 ? (
        <Form<{ email: string }> key="email" layout="vertical" size="middle" onFinish={sendCode}>
          <Form.Item
            name="email"
            rules={[
              { required: true, message: t.forgotPassword.emailRequired },
              { type: 'email', message: t.forgotPassword.emailInvalid },
            ]}
          >
            <Input placeholder={t.forgotPassword.emailPlaceholder} autoComplete="email" />
          </Form.Item>
          <Form.Item>
            <Button type="primary" htmlType="submit" block loading={busy}>
              {t.forgotPassword.sendCode}
            </Button>
          </Form.Item>
        </Form>
      ) : (
        <Form<{ code: string; newPassword: string; confirmPassword: string }>
          key="reset"
          layout="vertical"
          size="middle"
          onFinish={reset}
        >
          <Form.Item name="code" rules={[{ required: true, message: t.forgotPassword.codeRequired }]}>
            <Input placeholder={t.forgotPassword.codePlaceholder} autoComplete="one-time-code" />
          </Form.Item>
          <Form.Item
            name="newPassword"
            rules={[
              { required: true, message: t.forgotPassword.newPasswordRequired },
              passwordRule(t.forgotPassword.passwordMin),
            ]}
          >
            <Input.Password placeholder={t.forgotPassword.newPasswordPlaceholder} autoComplete="new-password" />
          </Form.Item>
          <Form.Item
            name="confirmPassword"
            dependencies={['newPassword']}
            rules={[
              { required: true, message: t.forgotPassword.confirmRequired },
              ({ getFieldValue }) => ({
                validator: (_, value) =>
                  !value || value === getFieldValue('newPassword')
                    ? Promise.resolve()
                    : Promise.reject(new Error(t.forgotPassword.passwordMismatch)),
              }),
            ]}
          >
            <Input.Password placeholder={t.forgotPassword.confirmPlaceholder} autoComplete="new-password" />
          </Form.Item>
          <Form.Item>
            <Button type="primary" htmlType="submit" block loading={busy}>
              {t.forgotPassword.resetPassword}
            </Button>
          </Form.Item>
        </Form>
      )}
      <div className="auth-links auth-links--center">
        <Link to="/login">{t.forgotPassword.backToLogin}</Link>
      </div>
    </AuthCard>
  );
}
