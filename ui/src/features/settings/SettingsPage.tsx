// The settings page: look (theme, language), the terminal folder with its connection test, the
// cloud addresses and AI model, the backtest account (its password kept protected by the
// program), the cloud password change, and the about card.
import { FolderOpenOutlined } from '@ant-design/icons';
import { Alert, Button, Card, Divider, Form, Input, Select, Space, Switch, Tag, Typography } from 'antd';
import { useEffect, useState } from 'react';
import { apiClient } from '../../lib/api/client';
import { invokeCommand } from '../../lib/bridge';
import { failureText, toast } from '../../lib/feedback';
import { useLanguage, type Lang } from '../../lib/i18n';
import { passwordRule } from '../../lib/password';
import { defaultSettings, useAppStore } from '../../lib/store';
import { serverErrorText } from '../auth/serverErrors';
import { secretBox, settingsTable } from './secrets';
import {
  addressProblem,
  connectionToast,
  EMPTY_ACCOUNT,
  formFromSettings,
  isWrongCurrentPassword,
  readBack,
  settingsFromForm,
  writeTable,
  type ConnectionReply,
  type SettingsForm,
} from './settingsModel';
import { TerminalClient } from '../../lib/native/terminal';
import { supersedeTerminalCheck } from '../../lib/terminalStatus';

const CARD_STYLE = { maxWidth: 520, marginBottom: 16 } as const;

interface PasswordForm {
  current_password: string;
  new_password: string;
  confirm_password: string;
}

export function SettingsPage() {
  const { t, lang, setLang } = useLanguage();
  const tr = (zh: string, en: string) => (lang === 'zh' ? zh : en);
  const theme = useAppStore((s) => s.theme);
  const setTheme = useAppStore((s) => s.setTheme);
  const mt5Connected = useAppStore((s) => s.mt5Connected);
  const [form] = Form.useForm<SettingsForm>();
  const [passwordForm] = Form.useForm<PasswordForm>();
  const [saving, setSaving] = useState(false);
  const [checking, setChecking] = useState(false);
  const [changing, setChanging] = useState(false);

  useEffect(() => {
    const store = useAppStore.getState();
    form.setFieldsValue(formFromSettings(store.settings));
    let live = true;
    readBack(settingsTable, secretBox, store.settings)
      .then(({ settings, unreadable }) => {
        if (unreadable.length > 0) console.error('加载持久化设置失败:', unreadable.join(','));
        if (!settings || !live) return;
        useAppStore.getState().updateSettings(settings);
        form.setFieldsValue(formFromSettings(settings));
      })
      .catch((e) => console.error('加载持久化设置失败:', e));
    return () => {
      live = false;
    };
  }, [form]);

  const notSavedText = (keys: string[]) =>
    tr(`设置未能全部保存（未保存: ${keys.join(', ')}）`, `Some settings were not saved: ${keys.join(', ')}`);

  const save = async (values: SettingsForm) => {
    setSaving(true);
    try {
      let next;
      try {
        next = settingsFromForm(values, useAppStore.getState().settings);
        useAppStore.getState().updateSettings(next);
      } catch {
        toast.error(tr('保存设置失败', 'Failed to save settings'));
        return;
      }
      const failed = await writeTable(settingsTable, secretBox, next);
      if (failed.length === 0) toast.success(tr('设置已保存', 'Settings saved'));
      else toast.error(notSavedText(failed));
    } finally {
      setSaving(false);
    }
  };

  const reset = () => {
    const defaults = { ...defaultSettings, ...EMPTY_ACCOUNT };
    useAppStore.getState().updateSettings(defaults);
    form.setFieldsValue(formFromSettings(defaults));
    toast.success(tr('已恢复默认设置', 'Reset to defaults'));
  };

  const clearAccount = async () => {
    form.setFieldsValue({ mt5_login: '', mt5_password: '', mt5_server: '' });
    useAppStore.getState().updateSettings(EMPTY_ACCOUNT);
    const failed = await writeTable(settingsTable, secretBox, EMPTY_ACCOUNT);
    if (failed.length === 0) toast.success(tr('账户信息已清除', 'Account info cleared'));
    else toast.error(notSavedText(failed));
  };

  // The test checks the folder in the field (saved or not) and says why it failed.
  const checkConnection = async () => {
    let mt5Path: string;
    try {
      mt5Path = String((await form.validateFields(['mt5_path'])).mt5_path ?? '').trim();
    } catch {
      return;
    }
    setChecking(true);
    // This answer is the one the tag shows, not an automatic check still under way.
    supersedeTerminalCheck();
    try {
      const reply = (await TerminalClient.checkMT5Connection(mt5Path)) as ConnectionReply;
      useAppStore.getState().setMT5Connected(!!reply?.connected);
      const outcome = connectionToast(reply ?? {}, lang);
      if (outcome.ok) toast.success(outcome.text);
      else toast.error(outcome.text);
    } catch (e) {
      useAppStore.getState().setMT5Connected(false);
      const reason = failureText(e, '');
      toast.error(reason ? `${tr('MT5连接检查失败', 'MT5 check failed')}: ${reason}` : tr('MT5连接检查失败', 'MT5 check failed'));
    } finally {
      setChecking(false);
    }
  };

  const pickFolder = async () => {
    try {
      const folder = await invokeCommand<string | null>('open_folder_dialog', {
        title: tr('选择MT5安装目录', 'Select MT5 Directory'),
      });
      if (folder) form.setFieldsValue({ mt5_path: folder });
    } catch (e) {
      console.error('文件夹选择失败:', e);
    }
  };

  const changePassword = async (values: PasswordForm) => {
    setChanging(true);
    try {
      await apiClient.changePassword(values.current_password, values.new_password);
      toast.success(t.settings.passwordChanged);
      passwordForm.resetFields();
    } catch (e) {
      toast.error(
        isWrongCurrentPassword(e) ? t.settings.currentPasswordWrong : `${t.settings.passwordChangeFailed}: ${serverErrorText(e, t, t.common.unknownError)}`,
      );
    } finally {
      setChanging(false);
    }
  };

  const line = (title: string, hint: string, control: React.ReactNode) => (
    <div style={{ display: 'flex', justifyContent: 'space-between', alignItems: 'center', marginBottom: 12 }}>
      <div>
        <div>{title}</div>
        <div style={{ fontSize: 11, color: 'var(--text-secondary)' }}>{hint}</div>
      </div>
      {control}
    </div>
  );

  return (
    <div className="page settings-page" data-testid="settings-page">
      <Typography.Title level={4}>{t.settings.title}</Typography.Title>

      <Card title={t.settings.appearance} style={CARD_STYLE}>
        {line(
          t.settings.darkTheme,
          t.settings.darkThemeDesc,
          <Switch
            checked={theme === 'dark'}
            onChange={(on) => setTheme(on ? 'dark' : 'light')}
            data-testid="theme-switch"
          />,
        )}
        {line(
          t.settings.language,
          t.settings.languageDesc,
          <Select<Lang>
            value={lang}
            style={{ width: 120 }}
            onChange={(v) => setLang(v)}
            options={[
              { value: 'zh', label: '中文' },
              { value: 'en', label: 'English' },
            ]}
            data-testid="language-select"
          />,
        )}
      </Card>

      <Form form={form} layout="vertical" onFinish={(v) => void save(v)} data-testid="settings-form">
        <Card title={t.settings.mt5Config} style={CARD_STYLE}>
          <Form.Item
            name="mt5_path"
            label={t.settings.mt5Path}
            rules={[{ required: true, whitespace: true, message: tr('请输入MT5安装路径', 'Enter the MT5 folder') }]}
          >
            <Input
              placeholder={t.settings.mt5PathPlaceholder}
              suffix={<FolderOpenOutlined onClick={() => void pickFolder()} data-testid="pick-folder" />}
              data-testid="mt5-path"
            />
          </Form.Item>
          <Space style={{ marginBottom: 16 }}>
            <Button loading={checking} onClick={() => void checkConnection()} data-testid="check-connection">
              {t.settings.checkConnection}
            </Button>
            {mt5Connected ? (
              <Tag color="success" data-testid="connection-tag">
                {t.settings.connected}
              </Tag>
            ) : (
              <Tag color="error" data-testid="connection-tag">
                {t.settings.disconnected}
              </Tag>
            )}
          </Space>
          <Divider />
          <Form.Item
            name="api_url"
            label={t.settings.apiUrl}
            rules={[{ validator: async (_: unknown, v?: string) => { const m = addressProblem(v, 'api', lang); if (m) throw new Error(m); } }]}
          >
            <Input placeholder="http://localhost:8000" data-testid="api-url" />
          </Form.Item>
          <Form.Item
            name="ws_url"
            label={t.settings.wsUrl}
            rules={[{ validator: async (_: unknown, v?: string) => { const m = addressProblem(v, 'ws', lang); if (m) throw new Error(m); } }]}
          >
            <Input placeholder="ws://localhost:8002/ws" data-testid="ws-url" />
          </Form.Item>
          <Form.Item name="default_llm" label={t.optimization.llmProvider}>
            <Select
              options={[
                { value: 'deepseek', label: 'DeepSeek V4' },
                { value: 'qwen', label: tr('通义千问', 'Qwen') },
                { value: 'auto', label: tr('自动选择', 'Auto') },
              ]}
            />
          </Form.Item>
          <Space>
            <Button type="primary" htmlType="submit" loading={saving} data-testid="save-settings">
              {t.common.save}
            </Button>
            <Button onClick={reset} data-testid="reset-settings">
              {tr('恢复默认', 'Reset')}
            </Button>
          </Space>
        </Card>

        <Card title={tr('回测账户配置', 'Backtest Account')} style={CARD_STYLE}>
          <Typography.Paragraph type="secondary">
            {tr(
              '配置MT5交易账户信息，回测和优化时将自动使用此账户登录。支持Demo模拟账户和Live实盘账户。',
              'Configure MT5 trading account for backtesting and optimization. Supports both Demo and Live accounts.',
            )}
          </Typography.Paragraph>
          <Form.Item
            name="mt5_login"
            label={tr('交易账号', 'Login ID')}
            extra={tr(
              'MT5交易账户的登录号码，可在MT5终端的文件→登录中查看',
              'MT5 account login number, found in File → Login in MT5 terminal',
            )}
          >
            <Input placeholder={tr('如: 12345678', 'e.g. 12345678')} data-testid="mt5-login" />
          </Form.Item>
          <Form.Item
            name="mt5_password"
            label={tr('交易密码', 'Password')}
            extra={tr(
              'MT5交易账户的密码（非MT5终端密码），密码将加密保存在本地',
              'MT5 trading account password (not terminal password), stored locally with encryption',
            )}
          >
            <Input.Password
              placeholder={tr('交易账户密码', 'Trading account password')}
              autoComplete="new-password"
              data-testid="mt5-password"
            />
          </Form.Item>
          <Form.Item
            name="mt5_server"
            label={tr('交易服务器', 'Server')}
            extra={tr(
              '经纪商的服务器名称，如 MetaQuotes-Demo，可在MT5终端的登录对话框中找到',
              "Your broker's server name, e.g. MetaQuotes-Demo, shown in the terminal's login dialog",
            )}
          >
            <Input placeholder={tr('如: MetaQuotes-Demo', 'e.g. MetaQuotes-Demo')} data-testid="mt5-server" />
          </Form.Item>
          <Alert
            type="info"
            style={{ marginBottom: 16 }}
            message={tr(
              '💡 提示：如果MT5终端已登录过账户，可仅填写账号，系统会自动使用已缓存的密码。首次使用建议填写完整信息。密码仅保存在本地数据库，不会上传到云端。',
              '💡 Tip: If MT5 terminal has logged in before, you can fill in only the Login ID. For first-time use, fill in all fields. Password is stored locally only, never uploaded.',
            )}
          />
          <Space>
            <Button type="primary" htmlType="submit" loading={saving} data-testid="save-account">
              {t.common.save}
            </Button>
            <Button onClick={() => void clearAccount()} data-testid="clear-account">
              {tr('清除账户', 'Clear')}
            </Button>
          </Space>
        </Card>
      </Form>

      <Card title={t.settings.changePassword} style={CARD_STYLE}>
        <Form form={passwordForm} layout="vertical" onFinish={(v) => void changePassword(v)}>
          <Form.Item
            name="current_password"
            label={t.settings.currentPassword}
            rules={[{ required: true, message: t.settings.currentPasswordRequired }]}
          >
            <Input.Password placeholder={t.settings.currentPasswordPlaceholder} data-testid="current-password" />
          </Form.Item>
          <Form.Item
            name="new_password"
            label={t.settings.newPassword}
            rules={[
              { required: true, message: t.settings.newPasswordRequired },
              passwordRule(t.settings.passwordRule),
              { max: 128, message: t.settings.passwordRule },
            ]}
          >
            <Input.Password placeholder={t.settings.newPasswordPlaceholder} data-testid="new-password" />
          </Form.Item>
          <Form.Item
            name="confirm_password"
            label={t.settings.confirmNewPassword}
            dependencies={['new_password']}
            rules={[
              { required: true, message: t.settings.confirmNewPasswordRequired },
              ({ getFieldValue }) => ({
                validator: (_, value) =>
                  !value || value === getFieldValue('new_password')
                    ? Promise.resolve()
                    : Promise.reject(new Error(t.settings.passwordMismatch)),
              }),
            ]}
          >
            <Input.Password placeholder={t.settings.confirmNewPasswordPlaceholder} data-testid="confirm-password" />
          </Form.Item>
          <Button type="primary" htmlType="submit" loading={changing} data-testid="change-password">
            {t.settings.changePassword}
          </Button>
        </Form>
      </Card>

      <Card title={t.settings.about} style={CARD_STYLE}>
        <div>Quorvex v{__APP_VERSION__}</div>
        <div style={{ color: 'var(--text-secondary)' }}>
          {tr('策略参数自动优化系统', 'Strategy Parameter Auto-Optimization System')}
        </div>
      </Card>
    </div>
  );
}
