import { fireEvent, screen, waitFor } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { apiClient } from '../../lib/api/client';
import { toast } from '../../lib/feedback';
import { defaultSettings, useAppStore } from '../../lib/store';
import { installFakeFetch, jsonReply, type FetchCall } from '../../testing/fakeFetch';
import { installMockBridge } from '../../testing/mockBridge';
import { renderPage } from '../../testing/render';
import { StrategyMarket } from './StrategyMarket';

const BASE = 'http://localhost:8000/api/v1';
let calls: FetchCall[];

beforeEach(() => {
  installMockBridge();
  useAppStore.setState({ token: 'T', settings: { ...defaultSettings } });
  apiClient.setToken('T', null);
  ({ calls } = installFakeFetch((call) => {
    const u = call.url;
    if (u.includes('/templates/builtin/categories')) return jsonReply({ code: 200, data: ['趋势跟踪', '网格策略'] });
    if (u.includes('/templates/builtin')) {
      return jsonReply({ code: 200, data: [{ id: 'builtin_ma', name: 'MA Cross', category: '趋势跟踪', ea_name: 'MAEA', symbol: 'EURUSD', timeframe: 'H1', optimization_algorithm: 'genetic', param_ranges: { Fast: { min: 5, max: 20, step: 5 } }, tags: ['ma'] }] });
    }
    if (u.includes('/templates/market?')) {
      return jsonReply({ code: 200, data: [{ id: 'c/1?x', name: 'Grid Pro', category: '网格策略', download_count: 12 }] });
    }
    return jsonReply({ code: 200, data: { id: 'mine' } });
  }));
});

afterEach(() => {
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
});

describe('StrategyMarket', () => {
  it('says the server cannot be reached, not "no built-in templates", and loads again on Retry', async () => {
    let down = true;
    ({ calls } = installFakeFetch((call) => {
      if (down) return 'network-error';
      if (call.url.includes('/templates/builtin/categories')) return jsonReply({ code: 200, data: [] });
      if (call.url.includes('/templates/builtin')) return jsonReply({ code: 200, data: [{ id: 'b1', name: 'Back again' }] });
      return jsonReply({ code: 200, data: [] });
    }));
    renderPage(<StrategyMarket />, '/templates/market');
    expect(await screen.findByText('无法连接服务器', undefined, { timeout: 8000 })).toBeInTheDocument();
    expect(screen.queryByText('暂无内置模板')).toBeNull();
    down = false;
    fireEvent.click(screen.getByTestId('load-retry'));
    expect(await screen.findByTestId('template-card-b1')).toBeInTheDocument();
  });

  it('shows built-in details and copies nothing for a built-in template', async () => {
    const info = vi.spyOn(toast, 'info');
    renderPage(<StrategyMarket />, '/templates/market');
    fireEvent.click(await screen.findByTestId('template-card-builtin_ma'));
    await screen.findByText('Fast: 5~20 (步长: 5)');
    expect(screen.getByText('遗传算法')).toBeInTheDocument();
    expect(screen.getByText('10000')).toBeInTheDocument();
    fireEvent.click(screen.getByTestId('fork-template'));
    expect(info).toHaveBeenCalledWith('内置模板可在创建优化任务时直接选择');
    expect(calls.some((c) => c.method === 'POST')).toBe(false);
    expect(calls.find((c) => c.url.includes('/templates/market?'))!.url).toBe(`${BASE}/templates/market?sort=popular&limit=50`);
  });

  it('forks a community template with its id encoded in the path', async () => {
    const success = vi.spyOn(toast, 'success');
    renderPage(<StrategyMarket />, '/templates/market');
    fireEvent.click(await screen.findByText('社区分享'));
    await screen.findByText(/下载: 12|下载/);
    fireEvent.click(screen.getByTestId('template-card-c/1?x'));
    fireEvent.click(await screen.findByTestId('fork-template'));
    await waitFor(() => expect(success).toHaveBeenCalledWith('模板已复制到您的模板库'));
    expect(calls.find((c) => c.method === 'POST')!.url).toBe(`${BASE}/templates/market/c%2F1%3Fx/fork`);
  });

  it('asks to sign in for the community tab and never requests it signed out', async () => {
    useAppStore.setState({ token: null });
    renderPage(<StrategyMarket />, '/templates/market');
    fireEvent.click(await screen.findByText('社区分享'));
    await screen.findByText('请登录后查看社区策略');
    expect(calls.some((c) => c.url.includes('/templates/market'))).toBe(false);
  });
});
