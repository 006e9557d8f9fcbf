import { beforeEach, describe, expect, it, vi } from 'vitest';
import { installFakeFetch, jsonReply } from '../../testing/fakeFetch';
import { installMockBridge, type MockBridge } from '../../testing/mockBridge';
import { apiClient } from '../api/client';
import { defaultSettings, useAppStore } from '../store';
import { LocalDbClient } from './localStore';
import { OptimizerClient } from './optimizer';
import { accountLogin, TerminalClient } from './terminal';

let bridge: MockBridge;

beforeEach(() => {
  bridge = installMockBridge({
    local_list_tasks: () => [],
    local_update_task_status: () => null,
    local_create_task: () => 7,
    get_backtest_models: () => [{ name: 'MT-Precision' }],
    get_mt5_ea_list: () => {
      throw '未找到terminal64.exe(MT5)或terminal.exe(MT4)';
    },
    generate_set_file: () => true,
    run_optimization_loop: () => ({ status: 'completed' }),
  });
  useAppStore.setState({ token: null, settings: { ...defaultSettings } });
  vi.unstubAllGlobals();
});

describe('LocalDbClient', () => {
  it('lists without arguments by leaving both keys out', async () => {
    await LocalDbClient.listTasks();
    expect(bridge.callsOf('local_list_tasks')).toEqual([{}]);
  });

  it('creates a task with camelCase keys and leaves out what is not given', async () => {
    const id = await LocalDbClient.createTask({ name: 'n', ea_name: 'EA', symbol: 'EURUSD', timeframe: 'H1', param_ranges: '{}', ai_enhanced: false });
    expect(id).toBe(7);
    expect(bridge.callsOf('local_create_task')).toEqual([
      { name: 'n', eaName: 'EA', symbol: 'EURUSD', timeframe: 'H1', paramRanges: '{}', aiEnhanced: false },
    ]);
  });

  it.each([
    ['completed', { best_profit: 5, best_parameters: '{"a":"1"}' }, { progress: 100, bestProfit: 5, bestParameters: '{"a":"1"}' }],
    ['failed', {}, { progress: 0, bestProfit: null, bestParameters: null }],
    ['cancelled', { best_profit: 1 }, { progress: 0, bestProfit: 1, bestParameters: null }],
  ])('updateTaskStatusSimple %s', async (status, extra, sent) => {
    await LocalDbClient.updateTaskStatusSimple(3, status, extra);
    expect(bridge.callsOf('local_update_task_status')).toEqual([{ taskId: 3, status, currentIteration: 0, ...sent }]);
  });
});

describe('ApiClient native wrappers', () => {
  it.each([
    ['', null],
    ['12345678', 12345678],
    ['  -42abc', -42],
    ['123abc', 123],
    ['abc', null],
  ])('the login %j is sent as %j', (text, login) => {
    expect(accountLogin(text)).toBe(login);
  });

  it('the run takes the folder and the account from the store', async () => {
    useAppStore.getState().updateSettings({ mt5Path: '/t', mt5Login: '99x', mt5Password: '', mt5Server: 'Demo' });
    await OptimizerClient.runOptimizationLoop({
      taskId: 1, eaName: 'EA', symbol: 'S', timeframe: 'H1', dateFrom: 'a', dateTo: 'b', initialDeposit: 1,
      paramRanges: { p: ['1'] }, algorithm: 'genetic', maxIterations: 2, populationSize: 5,
    });
    expect(bridge.callsOf('run_optimization_loop')[0]).toMatchObject({ mt5Path: '/t', login: 99, password: null, server: 'Demo' });
  });

  it('a set file without template or path sends null and the empty text', async () => {
    await TerminalClient.generateSetFile({ a: '1' }, '');
    expect(bridge.callsOf('generate_set_file')).toEqual([{ parameters: { a: '1' }, originalContent: null, outputPath: '' }]);
  });

  it('the EA list of a folder without a terminal is empty, without an error', async () => {
    await expect(TerminalClient.getEAList()).resolves.toEqual([]);
  });

  it('the model list comes from the cloud, else from the native side', async () => {
    installFakeFetch(() => jsonReply({ code: 200, data: [{ name: 'cloud' }] }));
    await expect(apiClient.getBacktestModelList()).resolves.toEqual([{ name: 'cloud' }]);
    installFakeFetch(() => jsonReply({ code: 200, data: [] }));
    await expect(apiClient.getBacktestModelList('MT5')).resolves.toEqual([]);
    installFakeFetch(() => ({ status: 500, json: {} }));
    await expect(apiClient.getBacktestModelList('MT5')).resolves.toEqual([{ name: 'MT-Precision' }]);
    expect(bridge.callsOf('get_backtest_models')).toEqual([{ terminalType: 'MT5' }]);
  });
});
