// The task creation form's values and the stored texts, native arguments and cloud body that a
// save makes of them.
import { DEFAULT_ALGORITHM } from '../../lib/algorithms';

export interface RangeRow {
  name?: string;
  min?: number | null;
  max?: number | null;
  step?: number | null;
}

/** A range row as the form holds it: numbers typed as text, or numbers a template set. */
export interface RangeRowInput {
  name?: string;
  min?: unknown;
  max?: unknown;
  step?: unknown;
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

const NUMBER_TEXT = /^[+-]?(\d+(\.\d*)?|\.\d+)([eE][+-]?\d+)?$/;

/**
 * A number field's value read strictly: null when empty, NaN when it is not wholly a number
 * ("12abc", "abc"), the number otherwise. A number set by a template passes through.
 */
export function readNumber(value: unknown): number | null {
  if (value === null || value === undefined) return null;
  if (typeof value === 'number') return value;
  const text = String(value).trim();
  if (text === '') return null;
  return NUMBER_TEXT.test(text) ? Number(text) : Number.NaN;
}

export interface NumberSpec {
  min?: number;
  max?: number;
  integer?: boolean;
  required?: boolean;
}

/** What is wrong with a number field's value, as a key of the page's texts and its figures. */
export type NumberProblem =
  | { key: 'required' | 'notNumber' | 'notInteger' }
  | { key: 'belowMin'; min: number }
  | { key: 'aboveMax'; max: number };

export function numberProblem(value: unknown, spec: NumberSpec): NumberProblem | null {
  const n = readNumber(value);
  if (n === null) return spec.required ? { key: 'required' } : null;
  if (!Number.isFinite(n)) return { key: 'notNumber' };
  if (spec.min !== undefined && n < spec.min) return { key: 'belowMin', min: spec.min };
  if (spec.max !== undefined && n > spec.max) return { key: 'aboveMax', max: spec.max };
  if (spec.integer && !Number.isInteger(n)) return { key: 'notInteger' };
  return null;
}

/** The bounds of the form's number fields. */
export const NUMBER_FIELDS = {
  initial_deposit: { min: 100, max: 1_000_000_000 },
  max_iterations: { min: 1, max: 1000, integer: true },
  population_size: { min: 5, max: 200, integer: true },
  backtest_timeout: { min: 30, max: 600, integer: true },
  pso_velocity_limit: { min: 0.01, max: 1 },
  range_value: { required: true, min: -1e12, max: 1e12 },
} satisfies Record<string, NumberSpec>;

export type RowProblem = { key: 'stepPositive' | 'maxBelowMin' } | { key: 'tooManyValues'; n: number; max: number };

/** What is wrong with one range row beyond its fields' own rules, or none. */
export function rowProblem(input: RangeRowInput): RowProblem | null {
  const step = readNumber(input.step);
  if (step !== null && Number.isFinite(step) && step < 0) return { key: 'stepPositive' };
  const row = rowNumbers(input);
  if (!present(row.min) || !present(row.max)) return null;
  if (row.max < row.min) return { key: 'maxBelowMin' };
  const n = rowValueCount(row);
  if (n > MAX_ROW_VALUES) return { key: 'tooManyValues', n, max: MAX_ROW_VALUES };
  return null;
}

function rowNumbers(input: RangeRowInput): RangeRow {
  const num = (v: unknown) => {
    const n = readNumber(v);
    return n !== null && Number.isFinite(n) ? n : null;
  };
  return { name: input.name, min: num(input.min), max: num(input.max), step: num(input.step) };
}

/** The form's values with every number field read as a number (a field that is not one: null). */
export function numericValues<T extends Record<string, unknown>>(values: T): TaskFormValues {
  const out: Record<string, unknown> = { ...values };
  for (const key of ['initial_deposit', 'max_iterations', 'population_size', 'backtest_timeout', 'pso_velocity_limit']) {
    const n = readNumber(values[key]);
    out[key] = n !== null && Number.isFinite(n) ? n : null;
  }
  const rows = values.param_ranges_list;
  if (Array.isArray(rows)) out.param_ranges_list = rows.map((r: RangeRowInput) => rowNumbers(r ?? {}));
  return out as TaskFormValues;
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

/** The user's own templates of a category (all of them when none is chosen). */
export function ownInCategory<T extends { category?: string }>(own: readonly T[], category: string | undefined): T[] {
  return category === undefined ? [...own] : own.filter((t) => t.category === category);
}

/** A language text with its "{name}" places filled in. */
export const fillText = (text: string, values: Record<string, string | number>) =>
  text.replace(/\{(\w+)\}/g, (_, k: string) => String(values[k] ?? ''));
