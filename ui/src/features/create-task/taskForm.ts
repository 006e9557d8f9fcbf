// The task creation form's values and the stored texts, native arguments and cloud body that a
// save makes of them.
import { DEFAULT_ALGORITHM } from '../../lib/algorithms';

export interface RangeRow {
  name?: string;
  min?: number | null;
  max?: number | null;
  step?: number | null;
}

export interface TaskFormValues {
  name?: string;
  description?: string;
  ea_name?: string;
  symbol?: string;
  timeframe?: string;
  initial_deposit?: number | null;
  /** Tester dates, YYYY.MM.DD. */
  date_from?: string;
  date_to?: string;
  param_ranges_list?: RangeRow[];
  backtest_model?: string;
  optimization_algorithm?: string;
  max_iterations?: number | null;
  population_size?: number | null;
  backtest_timeout?: number | null;
  pso_velocity_limit?: number | null;
  ai_enhanced?: boolean;
  llm_provider?: string;
}

export interface StrategyTemplate {
  id: string | number;
  name: string;
  category?: string;
  description?: string;
  ea_name?: string;
  symbol?: string;
  timeframe?: string;
  initial_deposit?: number;
  optimization_algorithm?: string;
  optimization_config?: { max_iterations?: number; population_size?: number } | null;
  param_ranges?: Record<string, { min?: number; max?: number; step?: number }> | null;
  tags?: string[];
}

export const DEFAULT_DATE_FROM = '2025.01.01';
export const DEFAULT_DATE_TO = '2025.12.31';
/** Most values one range row may give (min to max by step). */
export const MAX_ROW_VALUES = 10_000;

const present = (v: unknown): v is number => typeof v === 'number' && Number.isFinite(v);

/** The values one row gives, as the run will count them; 0 when max < min. */
export function rowValueCount(row: RangeRow): number {
  if (!present(row.min) || !present(row.max) || row.min > row.max) return 0;
  const step = present(row.step) && row.step > 0 ? row.step : 1;
  return Math.floor((row.max - row.min) / step + 1e-9) + 1;
}

/** The error of one range row beyond its required fields, or none. */
export function rowError(row: RangeRow): string | null {
  if (!present(row.min) || !present(row.max)) return null;
  if (row.max < row.min) return '最大值不能小于最小值';
  const n = rowValueCount(row);
  if (n > MAX_ROW_VALUES) return `取值过多（${n} 个，最多 ${MAX_ROW_VALUES} 个），请增大步长`;
  return null;
}

/** `param_ranges`: row order, a later row of the same name replacing an earlier one. */
export function buildParamRanges(rows: readonly RangeRow[] | undefined) {
  const out = new Map<string, { min: number; max: number; step: number }>();
  for (const row of rows ?? []) {
    if (!row?.name || !present(row.min) || !present(row.max)) continue;
    const step = present(row.step) && row.step !== 0 ? row.step : 1;
    // A replaced name keeps its first place, as a JSON object member would.
    out.set(row.name, { min: Number(row.min), max: Number(row.max), step: Number(step) });
  }
  return Object.fromEntries(out);
}

export function buildOptimizationConfig(v: TaskFormValues) {
  const config: Record<string, unknown> = {
    max_iterations: present(v.max_iterations) ? Math.round(v.max_iterations) : 10,
    population_size: present(v.population_size) ? Math.round(v.population_size) : 20,
    crossover_rate: 0.7,
    mutation_rate: 0.15,
    elite_count: 2,
  };
  if (present(v.backtest_timeout)) config.backtest_timeout = Math.round(v.backtest_timeout);
  if (present(v.pso_velocity_limit)) config.pso_velocity_limit = v.pso_velocity_limit;
  config.backtest_model = v.backtest_model || 'MT-Precision';
  return config;
}

/** The record handed to the local store's create command (snake_case, as the client takes it). */
export function localTaskRecord(v: TaskFormValues) {
  const record: Record<string, unknown> = {
    name: v.name,
    ea_name: v.ea_name,
    symbol: v.symbol,
    timeframe: v.timeframe,
    param_ranges: JSON.stringify(buildParamRanges(v.param_ranges_list)),
    optimization_algorithm: v.optimization_algorithm || DEFAULT_ALGORITHM,
    optimization_config: JSON.stringify(buildOptimizationConfig(v)),
    description: v.description || '',
    date_from: v.date_from || DEFAULT_DATE_FROM,
    date_to: v.date_to || DEFAULT_DATE_TO,
    initial_deposit: present(v.initial_deposit) ? v.initial_deposit : 10000,
    parameters: '{}',
    ai_enhanced: v.ai_enhanced ?? false,
  };
  if (v.llm_provider) record.llm_provider = v.llm_provider;
  return record;
}

/** The body of the cloud's task creation. */
export function cloudTaskBody(v: TaskFormValues) {
  return {
    name: v.name,
    description: v.description || '',
    ea_name: v.ea_name,
    ea_file: v.ea_name,
    symbol: v.symbol,
    timeframe: v.timeframe,
    date_from: v.date_from || DEFAULT_DATE_FROM,
    date_to: v.date_to || DEFAULT_DATE_TO,
    initial_deposit: present(v.initial_deposit) ? v.initial_deposit : 10000,
    parameters: {},
    param_ranges: buildParamRanges(v.param_ranges_list),
    optimization_algorithm: v.optimization_algorithm || DEFAULT_ALGORITHM,
    optimization_config: buildOptimizationConfig(v),
    schedule: { type: 'once' },
    ai_enhanced: v.ai_enhanced ?? false,
    llm_provider: v.llm_provider ?? null,
  };
}

/** The form fields a template sets; the others keep their values. */
export function templateFields(t: StrategyTemplate): Partial<TaskFormValues> {
  return {
    name: `${t.name} - ${t.symbol ?? ''} ${t.timeframe ?? ''}`,
    description: t.description,
    ea_name: t.ea_name,
    symbol: t.symbol,
    timeframe: t.timeframe,
    initial_deposit: t.initial_deposit,
    optimization_algorithm: t.optimization_algorithm,
    max_iterations: t.optimization_config?.max_iterations ?? 30,
    population_size: t.optimization_config?.population_size ?? 50,
    param_ranges_list: Object.entries(t.param_ranges ?? {}).map(([name, r]) => ({
      name,
      min: r?.min,
      max: r?.max,
      step: r?.step,
    })),
  };
}

/** A template's description as its card shows it. */
export function shortDescription(text: string | undefined): string {
  const t = text ?? '';
  return t.length > 60 ? `${t.slice(0, 60)}...` : t;
}
