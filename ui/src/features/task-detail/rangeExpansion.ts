// Turns the stored parameter ranges of a task (name -> {min, max, step} or a list of values)
// into the value lists a run searches. Always ends, and bounds what it produces.

/** Most values one range may expand to. */
export const MAX_VALUES_PER_RANGE = 10_000;
/** Most values all ranges of a task may expand to together. */
export const MAX_VALUES_TOTAL = 100_000;

export type ValueLists = Record<string, string[]>;

/** Why a task's settings cannot be run, with what its text names; the text is the language table's. */
export interface RunProblem {
  key: 'rangeNotNumber' | 'rangeTooMany' | 'rangesNotJson' | 'rangesNotObject' | 'rangesTooManyTotal' | 'configNotJson' | 'noRanges';
  name?: string;
  count?: number;
  max?: number;
  detail?: string;
}

export type Failure = { ok: false; error: string; problem: RunProblem };

export type Expansion = { ok: true; ranges: ValueLists } | Failure;

/** Digits after the decimal point in the shortest form of `n` (2.5e-7 has 8). */
export function decimalsOf(n: number): number {
  if (!Number.isFinite(n)) return 0;
  const text = String(Math.abs(n));
  const [mantissa, exponent] = text.split('e');
  const fraction = mantissa.split('.')[1]?.length ?? 0;
  return Math.max(0, fraction - (exponent ? Number(exponent) : 0));
}

/** The text of one value: the shortest decimal form that reads back as the same number. */
export function valueText(v: unknown): string | undefined {
  if (typeof v === 'string') return v;
  if (typeof v === 'number') return Number.isFinite(v) ? String(v) : undefined;
  if (typeof v === 'boolean') return String(v);
  return undefined;
}

function bound(raw: unknown, fallback: number): number | undefined {
  if (raw === undefined || raw === null) return fallback;
  const n = typeof raw === 'string' && raw.trim() !== '' ? Number(raw) : raw;
  return typeof n === 'number' && Number.isFinite(n) ? n : undefined;
}

/** How many values min..max by step gives; the maximum counts when a step lands on it. */
export function rangeCount(min: number, max: number, step: number): number {
  if (min > max) return 0;
  if (!(step > 0)) return 1;
  return Math.floor((max - min) / step + 1e-9) + 1;
}

type Member = { ok: true; values: string[] } | Failure;

function expandMember(name: string, spec: unknown): Member {
  if (Array.isArray(spec)) {
    const values: string[] = [];
    for (const v of spec) {
      const t = valueText(v);
      if (t !== undefined) values.push(t);
    }
    if (values.length > MAX_VALUES_PER_RANGE)
      return tooMany(name, values.length);
    return { ok: true, values };
  }
  if (typeof spec !== 'object' || spec === null) return { ok: true, values: [] };
  const r = spec as Record<string, unknown>;
  const min = bound(r.min, 1);
  const max = bound(r.max, 100);
  const step = bound(r.step, 1);
  if (min === undefined || max === undefined || step === undefined)
    return { ok: false, error: `参数 ${name} 的范围不是数字`, problem: { key: 'rangeNotNumber', name } };
  const count = rangeCount(min, max, step);
  if (count > MAX_VALUES_PER_RANGE) return tooMany(name, count);
  // Each value is min + i * step written in the decimals of min and step, so rounding errors
  // neither drop the maximum nor leave 0.30000000000000004 in a value.
  const decimals = Math.min(20, Math.max(decimalsOf(min), decimalsOf(step)));
  const values: string[] = [];
  for (let i = 0; i < count; i++) {
    const v = step > 0 ? Number((min + i * step).toFixed(decimals)) : min;
    values.push(String(Object.is(v, -0) ? 0 : v));
  }
  return { ok: true, values };
}

function tooMany(name: string, count: number): Failure {
  return {
    ok: false,
    error: `参数 ${name} 的取值过多（${count} 个，最多 ${MAX_VALUES_PER_RANGE} 个），请增大步长或缩小范围`,
    problem: { key: 'rangeTooMany', name, count, max: MAX_VALUES_PER_RANGE },
  };
}

/**
 * Expands the stored `param_ranges` text. An empty text is no ranges; a member whose list is
 * empty (min > max, an empty list) is left out; a zero or negative step gives the single
 * value min. Fails with a message when the text is not a JSON object or a bound is passed.
 */
export function expandParamRanges(text: string | null | undefined): Expansion {
  if (!text || text.trim() === '') return { ok: true, ranges: {} };
  let parsed: unknown;
  try {
    parsed = JSON.parse(text);
  } catch (e) {
    const detail = (e as Error).message;
    return { ok: false, error: `参数范围不是有效的JSON: ${detail}`, problem: { key: 'rangesNotJson', detail } };
  }
  if (typeof parsed !== 'object' || parsed === null || Array.isArray(parsed))
    return { ok: false, error: '参数范围不是JSON对象', problem: { key: 'rangesNotObject' } };
  // Collected as entries: Object.fromEntries defines every name as an own member, "__proto__" too.
  const entries: [string, string[]][] = [];
  let total = 0;
  for (const [name, spec] of Object.entries(parsed as Record<string, unknown>)) {
    const m = expandMember(name, spec);
    if (!m.ok) return m;
    if (m.values.length === 0) continue;
    total += m.values.length;
    if (total > MAX_VALUES_TOTAL)
      return {
        ok: false,
        error: `参数取值总数过多（超过 ${MAX_VALUES_TOTAL} 个），请减少参数或增大步长`,
        problem: { key: 'rangesTooManyTotal', max: MAX_VALUES_TOTAL },
      };
    entries.push([name, m.values]);
  }
  return { ok: true, ranges: Object.fromEntries(entries) };
}
