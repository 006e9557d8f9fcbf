// @vitest-environment node
import { describe, expect, it, vi } from 'vitest';
import { defaultSettings, type Settings } from '../../lib/store';
import {
  connectionToast,
  isWrongCurrentPassword,
  readBack,
  settingsFromForm,
  writeTable,
  type SecretBox,
  type SettingsTable,
} from './settingsModel';

const current: Settings = {
  ...defaultSettings,
  mt5Path: '/opt/mt5',
  apiUrl: 'http://cloud:8000',
  wsUrl: 'ws://cloud:8002/ws',
  defaultLlm: 'qwen',
  mt5Login: '111',
  mt5Password: 'old',
  mt5Server: 'Old-Server',
};

function table(values: Record<string, string | null>, failOn: string[] = []) {
  const stored = { ...values };
  const order: string[] = [];
  const t: SettingsTable = {
    get: async (key) => stored[key] ?? null,
    set: async (key, value) => {
      order.push(key);
      if (failOn.includes(key)) throw 'disk I/O error';
      stored[key] = value;
    },
  };
  return { t, stored, order };
}

const box: SecretBox = {
  protect: async (text) => `sealed:${[...text].reverse().join('')}`,
  unprotect: async (text) => {
    if (!text.startsWith('sealed:')) throw 'not a protected text';
    return [...text.slice(7)].reverse().join('');
  },
};

describe('reading the table back', () => {
  it.each([
    ['no key stored leaves the store unchanged', {}, null],
    [
      'only api_url: addresses kept, account emptied',
      { api_url: 'http://other:9000' },
      { ...current, apiUrl: 'http://other:9000', mt5Login: '', mt5Password: '', mt5Server: '' },
    ],
    [
      'every key, the password unprotected',
      {
        mt5_path: '/srv/t',
        api_url: 'http://a',
        ws_url: 'ws://a/ws',
        default_llm: 'deepseek',
        mt5_login: '42',
        mt5_password: 'sealed:terces',
        mt5_server: 'Demo',
      },
      { mt5Path: '/srv/t', apiUrl: 'http://a', wsUrl: 'ws://a/ws', defaultLlm: 'deepseek', mt5Login: '42', mt5Password: 'secret', mt5Server: 'Demo' },
    ],
    [
      'empty texts count as absent',
      { mt5_path: '', api_url: '', mt5_login: '7' },
      { ...current, mt5Login: '7', mt5Password: '', mt5Server: '' },
    ],
  ])('%s', async (_n, values, expected) => {
    const { t } = table(values as Record<string, string>);
    expect((await readBack(t, box, current)).settings).toEqual(expected);
  });

  it('a password that no longer opens is reported and left empty, the rest taken', async () => {
    const { t } = table({ mt5_password: 'garbage', mt5_login: '9' });
    const r = await readBack(t, box, current);
    expect(r.unreadable).toEqual(['mt5_password']);
    expect(r.settings).toMatchObject({ mt5Login: '9', mt5Password: '' });
  });
});

describe('saving', () => {
  it('keeps the store address when the field is emptied and empties the account fields', () => {
    const next = settingsFromForm({ mt5_path: '', api_url: '', ws_url: 'ws://x/ws', default_llm: '', mt5_login: '' }, current);
    expect(next).toEqual({
      ...current,
      mt5Path: '',
      wsUrl: 'ws://x/ws',
      mt5Login: '',
      mt5Password: '',
      mt5Server: '',
    });
  });

  it('writes the keys in order with the password protected, and the clear text nowhere', async () => {
    const { t, stored, order } = table({});
    expect(await writeTable(t, box, { ...current, mt5Password: 'hunter22' })).toEqual([]);
    expect(order).toEqual(['mt5_path', 'api_url', 'ws_url', 'default_llm', 'mt5_login', 'mt5_password', 'mt5_server']);
    expect(stored.mt5_password).toBe('sealed:22retnuh');
    expect(Object.values(stored).join('|')).not.toContain('hunter22');
    // And it reads back to the same settings.
    expect((await readBack(t, box, defaultSettings)).settings).toEqual({ ...current, mt5Password: 'hunter22' });
  });

  it('reports every key that was not written and still writes the others', async () => {
    const log = vi.fn();
    const { t, stored } = table({}, ['ws_url']);
    const failingBox: SecretBox = { ...box, protect: async () => Promise.reject('no key store') };
    expect(await writeTable(t, failingBox, current, log)).toEqual(['ws_url', 'mt5_password']);
    expect(stored).toMatchObject({ mt5_path: '/opt/mt5', mt5_server: 'Old-Server' });
    expect(stored.mt5_password).toBeUndefined();
    expect(log).toHaveBeenCalledWith('持久化设置到数据库失败:', 'ws_url', 'disk I/O error');
    expect(JSON.stringify(log.mock.calls)).not.toContain('old');
  });

  it('stores an empty password as an empty text without protecting it', async () => {
    const protect = vi.fn(box.protect);
    const { t, stored } = table({});
    await writeTable(t, { ...box, protect }, { mt5Password: '' });
    expect(stored).toEqual({ mt5_password: '' });
    expect(protect).not.toHaveBeenCalled();
  });
});

describe('connection test and password change texts', () => {
  it.each([
    [{ connected: true, terminal_type: 'MT4', mode: 'standard' }, 'zh', true, 'MT4连接成功 (标准模式)'],
    [{ connected: true, mode: 'portable' }, 'en', true, 'MT5 connected (Portable)'],
    [{ connected: true, terminal_type: 'MT5', mode: 'standard' }, 'en', true, 'MT5 connected (Standard)'],
    [{ connected: false }, 'zh', false, 'MT5连接失败'],
  ] as const)('%o', (reply, lang, ok, text) => expect(connectionToast(reply, lang)).toEqual({ ok, text }));

  it.each([
    [new Error('当前密码错误'), true],
    [new Error('Old password is incorrect'), true],
    [new Error('request failed: 401'), true],
    ['WRONG', true],
    [new Error('网络连接失败，请检查服务器地址或网络状态'), false],
    [{}, false],
  ])('%o means a wrong current password: %s', (error, wrong) => expect(isWrongCurrentPassword(error)).toBe(wrong));
});
