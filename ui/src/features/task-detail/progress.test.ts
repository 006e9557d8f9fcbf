// @vitest-environment node
import { describe, expect, it } from 'vitest';
import { progressForTask, rowWriteOf, type OptimizationProgress } from './progress';

const NO_BEST = -1.7976931348623157e308;
const event = (over: Partial<OptimizationProgress> = {}): OptimizationProgress => ({
  task_id: 4, iteration: 2, total_iterations: 5, progress: 40, best_profit: 812.5,
  best_parameters: { Period: '12' }, status: 'running', ...over,
});

describe('progressForTask', () => {
  it('keeps events of its own task, as an object or as JSON text', () => {
    expect(progressForTask(event(), 4)).toEqual(event());
    expect(progressForTask(JSON.stringify(event()), 4)).toEqual(event());
  });
  it.each([
    ['another task', event({ task_id: 5 })],
    ['a task id given as text', { ...event(), task_id: '4' }],
    ['no status', { ...event(), status: undefined }],
    ['text that is not JSON', '{nope'],
    ['null', null],
  ])('ignores %s', (_what, payload) => {
    expect(progressForTask(payload, 4)).toBeNull();
  });
});

describe('rowWriteOf', () => {
  it('mirrors the event with its status unchanged', () => {
    expect(rowWriteOf(event({ status: 'paused' }))).toEqual({
      taskId: 4, status: 'paused', progress: 40, currentIteration: 2, bestProfit: 812.5, bestParameters: '{"Period":"12"}',
    });
  });
  it('writes no best values while no backtest has succeeded', () => {
    expect(rowWriteOf(event({ best_profit: NO_BEST, best_parameters: {}, status: 'failed' }))).toMatchObject({
      status: 'failed', bestProfit: null, bestParameters: null,
    });
  });
});

