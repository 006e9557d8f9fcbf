import { fireEvent, screen, waitFor } from '@testing-library/react';
import { describe, expect, it } from 'vitest';
import { apiClient } from '../../lib/api/client';
import { useAppStore } from '../../lib/store';
import { syncService } from '../../lib/sync/SyncService';
import { installFakeFetch, jsonReply } from '../../testing/fakeFetch';
import { installMockBridge } from '../../testing/mockBridge';
import { renderPage } from '../../testing/render';
import { CreateTask } from './CreateTask';

const TEMPLATE = {
  id: 'builtin_ma', name: 'MA Cross', category: '趋势跟踪', description: 'two averages', ea_name: 'MACross',
  symbol: 'EURUSD', timeframe: 'H1', initial_deposit: 5000, optimization_algorithm: 'pso',
  optimization_config: {}, param_ranges: { Fast: { min: 5, max: 20, step: 5 } }, tags: [],
};

function cloud(createReply: 'ok' | 'down') {
  return installFakeFetch((call) => {
    if (call.url.includes('/templates/builtin')) return jsonReply({ code: 200, data: [TEMPLATE] });
    if (call.url.includes('/backtest-models/list')) return jsonReply({ code: 200, data: [{ name: 'MT-Fast', display_name: 'Fast' }] });
    if (call.url.endsWith('/tasks') && call.method === 'POST')
      return createReply === 'ok' ? jsonReply({ code: 200, data: { id: 77 } }) : 'network-error';
    return jsonReply({ code: 200, data: null });
  });
}

async function fillFromTemplate() {
  fireEvent.click(await screen.findByTestId('open-templates'));
  fireEvent.click(await screen.findByTestId('template-card'));
  await screen.findByText('已应用模板：MA Cross');
  const model = document.getElementById('backtest_model')!;
  fireEvent.mouseDown(model.closest('.ant-select')!.querySelector('.ant-select-selector')!);
  fireEvent.click(await screen.findByText('Fast'));
  fireEvent.click(screen.getByTestId('create-submit'));
}

describe('CreateTask', () => {
  it('stores the task locally, then links the cloud copy', async () => {
    const bridge = installMockBridge({
      local_db_init: () => null, get_mt5_ea_list: () => [{ name: 'MACross', path: 'MACross.ex5' }],
      local_create_task: () => 12, local_update_task_cloud_id: () => null,
    });
    const { calls } = cloud('ok');
    renderPage(<CreateTask />, '/optimization/create', ['/optimization']);
    await fillFromTemplate();
    await waitFor(() => expect(bridge.callsOf('local_update_task_cloud_id')).toEqual([{ taskId: 12, cloudId: 77 }]));
    expect(bridge.callsOf('local_create_task')[0]).toMatchObject({
      name: 'MA Cross - EURUSD H1', eaName: 'MACross', symbol: 'EURUSD', timeframe: 'H1', initialDeposit: 5000,
      optimizationAlgorithm: 'pso', paramRanges: '{"Fast":{"min":5,"max":20,"step":5}}', dateFrom: '2025.01.01',
      optimizationConfig: '{"max_iterations":30,"population_size":50,"crossover_rate":0.7,"mutation_rate":0.15,"elite_count":2,"backtest_model":"MT-Fast"}',
    });
    expect(calls.find((c) => c.method === 'POST')?.body).toMatchObject({ ea_file: 'MACross', schedule: { type: 'once' } });
    expect(await screen.findByTestId('at:/optimization')).toBeInTheDocument();
    // The server's "task created" about it is the echo of this write, not news.
    expect(await syncService.ownWrites.isOwn(77)).toBe(true);
  });

  it('counts the save done when the cloud cannot be reached', async () => {
    const bridge = installMockBridge({ local_db_init: () => null, get_mt5_ea_list: () => [], local_create_task: () => 12 });
    cloud('down');
    renderPage(<CreateTask />, '/optimization/create', ['/optimization']);
    await fillFromTemplate();
    expect(await screen.findByTestId('at:/optimization')).toBeInTheDocument();
    expect(bridge.callsOf('local_update_task_cloud_id')).toHaveLength(0);
  });

  it('stays with the form and shows the store failure, asking no cloud', async () => {
    installMockBridge({ local_db_init: () => null, get_mt5_ea_list: () => [], local_create_task: () => Promise.reject('创建任务失败: disk full') });
    const { calls } = cloud('ok');
    renderPage(<CreateTask />, '/optimization/create', ['/optimization']);
    await fillFromTemplate();
    expect(await screen.findByText('创建任务失败: disk full')).toBeInTheDocument();
    expect(calls.filter((c) => c.method === 'POST')).toHaveLength(0);
    expect(screen.queryByTestId('at:/optimization')).not.toBeInTheDocument();
  });

  it.each([
    ['abc', '初始资金必须是数字'],
    ['1e20', '初始资金不能大于 1000000000'],
  ])('refuses the deposit %s and a task with no ranges, saying why', async (deposit, message) => {
    const bridge = installMockBridge({ local_db_init: () => null, get_mt5_ea_list: () => [], local_create_task: () => 12 });
    cloud('ok');
    renderPage(<CreateTask />, '/optimization/create', ['/optimization']);
    fireEvent.click(await screen.findByTestId('open-templates'));
    fireEvent.click(await screen.findByTestId('template-card'));
    await screen.findByText('已应用模板：MA Cross');
    // The range rows stand under their column names.
    expect(screen.getByTestId('range-header')).toHaveTextContent('参数名最小值最大值步长');
    fireEvent.click(screen.getByRole('button', { name: /删\s*除/ }));
    fireEvent.change(screen.getByTestId('deposit'), { target: { value: deposit } });
    fireEvent.click(screen.getByTestId('create-submit'));
    expect(await screen.findByText(message)).toBeInTheDocument();
    expect(await screen.findByText(/请至少添加一个参数范围/)).toBeInTheDocument();
    expect(screen.getByTestId('deposit')).toHaveValue(deposit);
    expect(bridge.callsOf('local_create_task')).toHaveLength(0);
  });

  it('lists the user\'s own templates (a forked one) beside the built-ins', async () => {
    installMockBridge({ local_db_init: () => null, get_mt5_ea_list: () => [] });
    useAppStore.setState({ token: 'T' });
    apiClient.setToken('T', null);
    const own = { ...TEMPLATE, id: '41', name: 'My forked grid', category: '网格策略', forked_from: 'b9' };
    installFakeFetch((call) => {
      if (call.url.includes('/templates/builtin')) return jsonReply({ code: 200, data: [TEMPLATE] });
      if (/\/templates$/.test(call.url)) return jsonReply({ code: 200, data: [own] });
      return jsonReply({ code: 200, data: [] });
    });
    try {
      renderPage(<CreateTask />, '/optimization/create');
      fireEvent.click(await screen.findByTestId('open-templates'));
      const mine = await screen.findByTestId('own-templates');
      expect(mine).toHaveTextContent('我的模板');
      expect(mine).toHaveTextContent('My forked grid');
      fireEvent.click(screen.getByText('My forked grid'));
      expect(await screen.findByText('已应用模板：My forked grid')).toBeInTheDocument();
    } finally {
      useAppStore.setState({ token: null });
      apiClient.setToken(null, null);
    }
  });
});
