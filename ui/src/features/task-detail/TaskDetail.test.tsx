import { act, fireEvent, screen, waitFor } from '@testing-library/react';
import { describe, expect, it } from 'vitest';
import { installFakeFetch, type FakeReply } from '../../testing/fakeFetch';
import { installMockBridge, type MockBridge } from '../../testing/mockBridge';
import { renderRoutes } from '../../testing/render';
import { apiClient } from '../../lib/api/client';
import { useAppStore } from '../../lib/store';
import type { LocalTask } from '../../lib/types';
import { TaskDetail } from './TaskDetail';

const NO_BEST = -1.7976931348623157e308;

function storedTask(over: Partial<LocalTask> = {}): LocalTask {
  return {
    id: 3, cloud_id: null, name: 'Trend run', description: '', ea_name: 'Trend', ea_file: null, symbol: 'EURUSD',
    timeframe: 'H1', date_from: '2025.01.01', date_to: '2025.02.01', initial_deposit: 10000, parameters: '{}',
    param_ranges: '{"P":{"min":1,"max":3,"step":1}}', optimization_algorithm: 'genetic',
    optimization_config: '{"max_iterations":2,"population_size":5}', status: 'pending', progress: 0, current_iteration: 0,
    total_iterations: null, best_profit: null, best_parameters: null, error_message: null, ai_enhanced: false,
    llm_provider: null, sync_status: 'local', created_at: '2025-01-01 10:00:00', updated_at: '2025-01-01 10:00:00',
    ...over,
  };
}

/** A native side holding one task row that status writes change. */
function nativeWith(task: LocalTask, extra: Record<string, (args: Record<string, unknown>) => unknown> = {}): MockBridge {
  let row = { ...task };
  return installMockBridge({
    local_db_init: () => null,
    local_get_task: (a) => (a.taskId === row.id ? row : null),
    local_list_backtest_results: () => [],
    local_update_task_status: (a) => {
      row = {
        ...row, status: a.status as string, progress: a.progress as number, current_iteration: a.currentIteration as number,
        best_profit: (a.bestProfit as number | undefined) ?? null, best_parameters: (a.bestParameters as string | undefined) ?? null,
      };
      return null;
    },
    get_optimization_status: () => 'running',
    ...extra,
  });
}

const openAt = (id: number) =>
  renderRoutes([{ path: '/optimization/:id', element: <TaskDetail /> }, { path: '/optimization', element: <div /> }], `/optimization/${id}`);

describe('TaskDetail', () => {
  it('starts a run with the expanded ranges, follows only its own events and ends on a failed final event', async () => {
    let finishRun: (v: unknown) => void = () => undefined;
    const native = nativeWith(storedTask(), {
      run_optimization_loop: () => new Promise((resolve) => (finishRun = resolve)),
    });
    useAppStore.setState({ settings: { ...useAppStore.getState().settings, mt5Path: '/opt/mt5', mt5Login: '12345678x' } });
    openAt(3);
    fireEvent.click(await screen.findByTestId('start'));
    await waitFor(() => expect(native.callsOf('run_optimization_loop')).toHaveLength(1));
    expect(native.callsOf('local_update_task_status')[0]).toEqual({ taskId: 3, status: 'running', progress: 0, currentIteration: 0 });
    expect(native.callsOf('run_optimization_loop')[0]).toMatchObject({
      taskId: 3, mt5Path: '/opt/mt5', paramRanges: { P: ['1', '2', '3'] }, maxIterations: 2, populationSize: 5, login: 12345678,
    });

    const event = { task_id: 3, iteration: 1, total_iterations: 2, progress: 50, best_profit: 700, best_parameters: { P: '3' }, status: 'running' };
    act(() => native.emit('optimization-progress', { ...event, task_id: 99, progress: 90 }));
    act(() => native.emit('optimization-progress', JSON.stringify(event)));
    await waitFor(() => expect(screen.getByTestId('iteration')).toHaveTextContent('1 / 2'));
    expect(screen.getByTestId('best-profit')).toHaveTextContent('700.00');
    const writes = native.callsOf('local_update_task_status');
    expect(writes).toHaveLength(2);
    expect(writes[1]).toEqual({ taskId: 3, status: 'running', progress: 50, currentIteration: 1, bestProfit: 700, bestParameters: '{"P":"3"}' });
    expect(screen.getByText('Optimizing')).toBeInTheDocument();

    act(() => native.emit('optimization-progress', { ...event, iteration: 2, progress: 100, status: 'failed', best_profit: NO_BEST, best_parameters: {} }));
    await waitFor(() => expect(screen.queryByText('Optimizing')).not.toBeInTheDocument());
    expect(native.callsOf('local_update_task_status').at(-1)).toMatchObject({ status: 'failed', bestProfit: null, bestParameters: null });
    expect(await screen.findByTestId('retry')).toBeInTheDocument();
    expect(screen.queryByTestId('pause')).not.toBeInTheDocument();
    expect(screen.getByTestId('best-profit')).toHaveTextContent('-');
    finishRun({ ...event, status: 'failed' });
  });

  it('marks the task failed when the run command is refused', async () => {
    const native = nativeWith(storedTask(), { run_optimization_loop: () => Promise.reject('MT安装路径不存在') });
    openAt(3);
    fireEvent.click(await screen.findByTestId('start'));
    await waitFor(() => expect(native.callsOf('local_update_task_status').at(-1)).toMatchObject({ status: 'failed' }));
    expect(await screen.findByText('Local: MT安装路径不存在')).toBeInTheDocument();
    expect(await screen.findByTestId('retry')).toBeInTheDocument();
  });

  it('stops a stored running task without a registered run by writing cancelled, keeping its best', async () => {
    const native = nativeWith(storedTask({ status: 'running', progress: 40, current_iteration: 2, best_profit: 12.5, best_parameters: '{"P":"2"}' }), {
      cancel_optimization: () => false,
    });
    openAt(3);
    fireEvent.click(await screen.findByTestId('stop'));
    fireEvent.click(await screen.findByRole('button', { name: /确\s*定|确认/ }));
    await waitFor(() => expect(native.callsOf('local_update_task_status')).toHaveLength(1));
    expect(native.callsOf('local_update_task_status')[0]).toEqual({
      taskId: 3, status: 'cancelled', progress: 40, currentIteration: 2, bestProfit: 12.5, bestParameters: '{"P":"2"}',
    });
  });

  it('reports a pause that reached no run instead of a success', async () => {
    nativeWith(storedTask({ status: 'running' }), { pause_optimization: () => false });
    openAt(3);
    fireEvent.click(await screen.findByTestId('pause'));
    expect(await screen.findByText('该任务没有正在运行的优化')).toBeInTheDocument();
    expect(screen.queryByText('优化已暂停')).not.toBeInTheDocument();
  });

  it('offers Start again for a paused task with no registered run', async () => {
    nativeWith(storedTask({ status: 'paused' }), { get_optimization_status: () => 'running' });
    openAt(3);
    expect(await screen.findByTestId('start')).toBeInTheDocument();
    expect(screen.queryByTestId('resume')).not.toBeInTheDocument();
  });

  it('shows no data for an id without a local task and asks no cloud', async () => {
    const native = nativeWith(storedTask());
    openAt(42);
    expect(await screen.findByText('暂无数据')).toBeInTheDocument();
    expect(native.callsOf('local_get_task')).toEqual([{ taskId: 42 }]);
    expect(native.calls.map((c) => c.cmd)).not.toContain('local_create_task');
  });

  it.each([
    ['MT5', '/opt/term/MQL5/Presets/Trend_EURUSD_optimized.set'],
    ['MT4', '/opt/term/presets/Trend_EURUSD_optimized.set'],
  ])('applies the best parameters into the presets folder of an %s terminal', async (kind, path) => {
    const native = nativeWith(storedTask({ status: 'completed', best_profit: 9, best_parameters: '{"P":"3"}' }), {
      check_mt5_connection: () => ({ connected: true, terminal_type: kind }),
      generate_set_file: (a) => a.outputPath,
    });
    useAppStore.setState({ settings: { ...useAppStore.getState().settings, mt5Path: '/opt/term' } });
    openAt(3);
    fireEvent.click(await screen.findByTestId('apply-params'));
    await waitFor(() => expect(native.callsOf('generate_set_file')).toHaveLength(1));
    expect(native.callsOf('generate_set_file')[0]).toEqual({ parameters: { P: '3' }, originalContent: null, outputPath: path });
  });

  it('refuses to apply parameters of an EA whose name would leave the presets folder', async () => {
    const native = nativeWith(storedTask({ status: 'completed', ea_name: '../../evil', best_parameters: '{}' }), {
      check_mt5_connection: () => ({ terminal_type: 'MT5' }),
      generate_set_file: (a) => a.outputPath,
    });
    useAppStore.setState({ settings: { ...useAppStore.getState().settings, mt5Path: '/opt/term' } });
    openAt(3);
    fireEvent.click(await screen.findByTestId('apply-params'));
    expect(await screen.findByText('EA名称或品种包含非法路径')).toBeInTheDocument();
    expect(native.callsOf('generate_set_file')).toHaveLength(0);
  });

  it.each([
    ['the cloud copy is gone', { status: 404, json: { detail: 'task not found' } } as FakeReply, 'tok', null],
    ['the cloud cannot be reached', 'network-error' as FakeReply, 'tok', '云端副本未删除'],
    ['the program is signed out', null, null, '云端副本未删除'],
  ])('deletes the local task when %s', async (_what, reply, token, warning) => {
    const native = nativeWith(storedTask({ cloud_id: 55 }), { local_delete_task: () => null });
    const { calls } = installFakeFetch(() => reply ?? { status: 500, json: {} });
    apiClient.setToken(token, null);
    openAt(3);
    fireEvent.click(await screen.findByTestId('delete'));
    fireEvent.click(await screen.findByRole('button', { name: /确\s*定|确认/ }));
    await waitFor(() => expect(native.callsOf('local_delete_task')).toEqual([{ taskId: 3 }]), { timeout: 15000 });
    apiClient.setToken(null, null);
    if (reply) {
      expect(calls[0]).toMatchObject({ method: 'DELETE' });
      expect(calls[0].url).toMatch(/\/tasks\/55$/);
    } else expect(calls).toEqual([]);
    if (warning) expect(await screen.findByText(new RegExp(warning))).toBeInTheDocument();
    else expect(screen.queryByText(/云端副本未删除/)).toBeNull();
  });

  it('retries a failed task offline, resetting it locally', async () => {
    const native = nativeWith(storedTask({ status: 'failed', cloud_id: 55 }));
    installFakeFetch(() => 'network-error');
    openAt(3);
    fireEvent.click(await screen.findByTestId('retry'));
    await waitFor(() => expect(native.callsOf('local_update_task_status')).toEqual([
      { taskId: 3, status: 'pending', progress: 0, currentIteration: 0 },
    ]), { timeout: 15000 });
    expect(await screen.findByTestId('start')).toBeInTheDocument();
  });

  it('holds Pause and Stop only until the run has registered, not for its first generation', async () => {
    let registered = false;
    const native = nativeWith(storedTask(), {
      run_optimization_loop: () => new Promise(() => undefined),
      resume_optimization: () => registered,
      pause_optimization: () => true,
    });
    openAt(3);
    fireEvent.click(await screen.findByTestId('start'));
    await waitFor(() => expect(native.callsOf('resume_optimization').length).toBeGreaterThan(0));
    // Not registered yet: a click on Pause (a second click landing on it) reaches nothing.
    expect(screen.getByTestId('pause')).toBeDisabled();
    expect(screen.getByTestId('stop')).toBeDisabled();
    registered = true;
    await waitFor(() => expect(screen.getByTestId('pause')).toBeEnabled());
    // No progress event has come: the first generation is still running.
    expect(screen.getByTestId('iteration')).toHaveTextContent('0 / 2');
    expect(screen.getByTestId('stop')).toBeEnabled();
    fireEvent.click(screen.getByTestId('pause'));
    expect(await screen.findByText('优化已暂停')).toBeInTheDocument();
    expect(native.callsOf('pause_optimization')).toEqual([{ taskId: 3 }]);
    expect(await screen.findByTestId('resume')).toBeInTheDocument();
  });

  it('says a stopped run is stopping, without Pause or Resume, until its cancelled event', async () => {
    const native = nativeWith(storedTask(), {
      run_optimization_loop: () => new Promise(() => undefined),
      resume_optimization: () => true,
      cancel_optimization: () => true,
    });
    openAt(3);
    fireEvent.click(await screen.findByTestId('start'));
    await waitFor(() => expect(screen.getByTestId('stop')).toBeEnabled());
    fireEvent.click(screen.getByTestId('stop'));
    fireEvent.click(await screen.findByRole('button', { name: /确\s*定|确认/ }));
    expect(await screen.findByText('正在停止：当前一代回测结束后停止')).toBeInTheDocument();
    expect(screen.queryByText('操作成功')).not.toBeInTheDocument();
    await waitFor(() => expect(screen.getAllByTestId('status-tag')[0]).toHaveTextContent('停止中'));
    expect(screen.getByTestId('stop')).toBeDisabled();
    expect(screen.queryByTestId('pause')).not.toBeInTheDocument();
    // The generation in progress ends and reports; the run is still stopping.
    const event = { task_id: 3, iteration: 1, total_iterations: 2, progress: 50, best_profit: 7, best_parameters: { P: '2' } };
    act(() => native.emit('optimization-progress', { ...event, status: 'running' }));
    await waitFor(() => expect(screen.getByTestId('iteration')).toHaveTextContent('1 / 2'));
    expect(screen.getAllByTestId('status-tag')[0]).toHaveTextContent('停止中');
    expect(screen.queryByTestId('pause')).not.toBeInTheDocument();
    expect(screen.queryByTestId('resume')).not.toBeInTheDocument();
    act(() => native.emit('optimization-progress', { ...event, status: 'cancelled' }));
    expect(await screen.findByText('优化已停止')).toBeInTheDocument();
    await waitFor(() => expect(screen.getAllByTestId('status-tag')[0]).toHaveTextContent('Cancelled'));
    expect(await screen.findByTestId('retry')).toBeInTheDocument();
    expect(screen.queryByTestId('stop')).not.toBeInTheDocument();
  });

  it('shows a run that ended before its stop was answered as ended, not stopping', async () => {
    let answerCancel: (v: boolean) => void = () => undefined;
    const native = nativeWith(storedTask({ status: 'running' }), {
      cancel_optimization: () => new Promise<boolean>((resolve) => (answerCancel = resolve)),
    });
    openAt(3);
    fireEvent.click(await screen.findByTestId('stop'));
    fireEvent.click(await screen.findByRole('button', { name: /确\s*定|确认/ }));
    await waitFor(() => expect(native.callsOf('cancel_optimization')).toHaveLength(1));
    const event = { task_id: 3, iteration: 2, total_iterations: 2, progress: 100, best_profit: 7, best_parameters: { P: '2' } };
    act(() => native.emit('optimization-progress', { ...event, status: 'cancelled' }));
    await act(async () => answerCancel(true));
    await waitFor(() => expect(screen.getAllByTestId('status-tag')[0]).toHaveTextContent('Cancelled'));
    expect(screen.queryByText('停止中')).not.toBeInTheDocument();
  });

  it('shows a reopened task whose run is ending as stopping', async () => {
    nativeWith(storedTask({ status: 'running' }), { get_optimization_status: () => 'cancelled' });
    openAt(3);
    await waitFor(() => expect(screen.getAllByTestId('status-tag')[0]).toHaveTextContent('停止中'));
    expect(screen.getByTestId('stop')).toBeDisabled();
    expect(screen.queryByTestId('pause')).not.toBeInTheDocument();
  });
});
