// Typed clients of the optimisation engine's native commands: a run, its controls and state,
// and the optimisation package export.
import { invokeCommand } from '../bridge';
import { useAppStore } from '../store';
import type { OptimizationProgress } from '../types';
import { accountArgs } from './terminal';

export interface OptimizationRequest {
  taskId: number;
  eaName: string;
  symbol: string;
  timeframe: string;
  dateFrom: string;
  dateTo: string;
  initialDeposit: number;
  paramRanges: Record<string, string[]>;
  algorithm: string;
  maxIterations: number;
  populationSize: number;
  backtestTimeout?: number;
  psoVelocityLimit?: number;
  backtestModel?: string;
}

export interface PackageRequest {
  outputDir: string;
  eaName: string;
  symbol: string;
  timeframe: string;
  algorithm: string;
  bestParameters: Record<string, string>;
  bestProfit: number;
  backtestResults: string;
}

/** The registry's word on a task's run. */
export type RunRegistryState = 'running' | 'paused' | 'cancelled' | 'none' | string;

/** Tasks whose run this program started and that have not ended. */
const runsHere = new Set<number>();

/** True while a run of `taskId` started by this program is going on. */
export function hasLiveRunHere(taskId: number): boolean {
  return runsHere.has(taskId);
}

function runLoop(r: OptimizationRequest): Promise<OptimizationProgress> {
  return invokeCommand<OptimizationProgress>('run_optimization_loop', {
    taskId: r.taskId,
    mt5Path: useAppStore.getState().settings.mt5Path,
    eaName: r.eaName,
    symbol: r.symbol,
    timeframe: r.timeframe,
    dateFrom: r.dateFrom,
    dateTo: r.dateTo,
    initialDeposit: r.initialDeposit,
    paramRanges: r.paramRanges,
    algorithm: r.algorithm,
    maxIterations: r.maxIterations,
    populationSize: r.populationSize,
    backtestTimeout: r.backtestTimeout,
    psoVelocityLimit: r.psoVelocityLimit,
    backtestModel: r.backtestModel,
    ...accountArgs(),
  });
}

export const OptimizerClient = {
  /** Runs the whole optimisation; resolves with the last progress record when it ends. */
  async runOptimizationLoop(r: OptimizationRequest): Promise<OptimizationProgress> {
    runsHere.add(r.taskId);
    try {
      return await runLoop(r);
    } finally {
      runsHere.delete(r.taskId);
    }
  },
  cancelOptimization: (taskId: number) => invokeCommand<boolean>('cancel_optimization', { taskId }),
  pauseOptimization: (taskId: number) => invokeCommand<boolean>('pause_optimization', { taskId }),
  resumeOptimization: (taskId: number) => invokeCommand<boolean>('resume_optimization', { taskId }),
  /**
   * Whether the task's run has registered its pause and cancel flags, so a pause or a stop now
   * reaches it. Asked as a resume, which answers exactly that and leaves a run nobody paused as
   * it was (the registry's status answers "running" for a task without a run, too).
   */
  runRegistered: (taskId: number) => invokeCommand<boolean>('resume_optimization', { taskId }),
  getOptimizationStatus: (taskId: number) => invokeCommand<RunRegistryState>('get_optimization_status', { taskId }),
  exportOptimizationPackage: (r: PackageRequest) =>
    invokeCommand<unknown>('export_optimization_package', {
      outputDir: r.outputDir,
      eaName: r.eaName,
      symbol: r.symbol,
      timeframe: r.timeframe,
      algorithm: r.algorithm,
      bestParameters: r.bestParameters,
      bestProfit: r.bestProfit,
      backtestResults: r.backtestResults,
    }),
};
