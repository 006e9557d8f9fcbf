// The request with which the run monitor starts a run of a stored task: every argument of the
// run command except the terminal folder and the trading account, which the client adds from
// the settings.
import type { LanguageTable } from '../../lib/i18n';
import { expandParamRanges, type Failure, type RunProblem, type ValueLists } from './rangeExpansion';
import { DEFAULT_ALGORITHM } from '../../lib/algorithms';

/** The fields of a stored task that a run reads. */
export interface RunnableTask {
  id: number;
  ea_name: string;
  symbol: string;
  timeframe: string;
  date_from?: string | null;
  date_to?: string | null;
  initial_deposit?: number | null;
  param_ranges?: string | null;
  optimization_algorithm?: string | null;
  optimization_config?: string | null;
}

export interface RunRequest {
  taskId: number;
  eaName: string;
  symbol: string;
  timeframe: string;
  dateFrom: string;
  dateTo: string;
  initialDeposit: number;
  paramRanges: ValueLists;
  algorithm: string;
  maxIterations: number;
  populationSize: number;
  backtestTimeout?: number;
  psoVelocityLimit?: number;
  backtestModel: string;
}

export type Built = { ok: true; request: RunRequest } | Failure;

/** The text of a problem in the chosen language: the table's text with its {name}, {count}, {max}, {detail}. */
export function runProblemText(problem: RunProblem, t: LanguageTable): string {
  const fill: Record<string, string> = {
    name: problem.name ?? '',
    count: String(problem.count ?? ''),
    max: String(problem.max ?? ''),
    detail: problem.detail ?? '',
  };
  return t.optimization[problem.key].replace(/\{(name|count|max|detail)\}/g, (_, k: string) => fill[k]);
}

/** A date in the tester's form YYYY.MM.DD; YYYY-MM-DD and YYYY/MM/DD are rewritten. */
export function testerDate(text: string | null | undefined, fallback: string): string {
  const t = (text ?? '').trim();
  if (t === '') return fallback;
  const m = /^(\d{4})[-./](\d{1,2})[-./](\d{1,2})$/.exec(t);
  return m ? `${m[1]}.${m[2].padStart(2, '0')}.${m[3].padStart(2, '0')}` : t;
}

/** A whole number from a stored setting: rounded, 0 when it is not a finite number. */
function whole(v: unknown): number {
  return typeof v === 'number' && Number.isFinite(v) ? Math.round(v) : 0;
}

export function buildRunRequest(task: RunnableTask): Built {
  const expansion = expandParamRanges(task.param_ranges);
  if (!expansion.ok) return expansion;
  // No parameter to vary: every run would repeat the same backtest.
  if (Object.keys(expansion.ranges).length === 0)
    return { ok: false, error: 'no parameter ranges', problem: { key: 'noRanges' } };
  let config: Record<string, unknown> = {};
  const text = task.optimization_config ?? '';
  if (text.trim() !== '') {
    try {
      const parsed = JSON.parse(text);
      if (typeof parsed === 'object' && parsed !== null && !Array.isArray(parsed)) config = parsed;
    } catch (e) {
      const detail = (e as Error).message;
      return { ok: false, error: `优化配置不是有效的JSON: ${detail}`, problem: { key: 'configNotJson', detail } };
    }
  }
  const maxIterations = whole(config.max_iterations);
  const populationSize = whole(config.population_size);
  const timeout = whole(config.backtest_timeout);
  const velocity = config.pso_velocity_limit;
  const deposit = task.initial_deposit;
  const request: RunRequest = {
    taskId: task.id,
    eaName: task.ea_name,
    symbol: task.symbol,
    timeframe: task.timeframe,
    dateFrom: testerDate(task.date_from, '2024.01.01'),
    dateTo: testerDate(task.date_to, '2024.12.31'),
    initialDeposit: typeof deposit === 'number' && Number.isFinite(deposit) && deposit !== 0 ? deposit : 10000,
    paramRanges: expansion.ranges,
    algorithm: task.optimization_algorithm || DEFAULT_ALGORITHM,
    maxIterations: maxIterations !== 0 ? maxIterations : 10,
    populationSize: populationSize !== 0 ? populationSize : 20,
    backtestModel: typeof config.backtest_model === 'string' ? config.backtest_model : 'MT-Precision',
  };
  // The timeout is an unsigned whole number of seconds; a missing, zero or negative one is
  // left out so that the command uses its own default.
  if (timeout > 0) request.backtestTimeout = timeout;
  if (typeof velocity === 'number' && Number.isFinite(velocity) && velocity !== 0) request.psoVelocityLimit = velocity;
  return { ok: true, request };
}
