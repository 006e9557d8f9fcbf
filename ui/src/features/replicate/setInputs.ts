// What the page makes of parsed `.set` inputs: an optimisation line written inline
// ("StopLoss=300||100||50||800||Y") is the value 300 with its range 100..800 by 50, optimised
// (Y) or not (N), the way the terminal writes it and the native reader records it.
import type { ParsedSetFile, TypedParameter } from './requests';

export interface OptimisationRange {
  enabled: boolean;
  start: string;
  step: string;
  stop: string;
}

/** The value and range of an inline optimisation text; null for any other text. */
export function splitInlineRange(text: string): { value: string; range: OptimisationRange } | null {
  if (!text.includes('||')) return null;
  const parts = text.split('||');
  if (parts.length !== 5 || (parts[4] !== 'Y' && parts[4] !== 'N')) return null;
  return { value: parts[0], range: { enabled: parts[4] === 'Y', start: parts[1], step: parts[2], stop: parts[3] } };
}

const INTEGER = /^[+-]?\d+$/;
const FLOAT = /^[+-]?(\d+\.?\d*|\.\d+)([eE][+-]?\d+)?$/;
const hasAny = (text: string, words: string[]) => words.some((w) => text.includes(w));

/** The type the native reader infers from an input's name and value. */
export function inferParamType(name: string, value: string): string {
  const lower = name.toLowerCase();
  if (['0', '1', 'true', 'false'].includes(value) && hasAny(lower, ['enable', 'use', 'allow', 'trail', 'hedge', 'martin']))
    return 'bool';
  if (INTEGER.test(value)) {
    if (lower.includes('period')) return 'int_period';
    if (hasAny(lower, ['magic', 'id', 'number'])) return 'int_id';
    return 'int';
  }
  if (FLOAT.test(value)) {
    if (hasAny(lower, ['lot', 'volume', 'size'])) return 'double_volume';
    if (hasAny(lower, ['stop', 'take', 'distance', 'step', 'sl', 'tp'])) return 'double_distance';
    return 'double';
  }
  if (value.includes(',')) return 'enum';
  if (value.startsWith('clr')) return 'color';
  return 'string';
}

/** The parsed inputs with every inline optimisation text read as its value and its range. */
export function readInlineRanges(parsed: ParsedSetFile): ParsedSetFile {
  const parameters = { ...(parsed.parameters ?? {}) };
  const typed = (parsed.typed_parameters ?? []).map((p): TypedParameter => {
    const inline = splitInlineRange(p.value);
    if (!inline) return p;
    if (parameters[p.name] === p.value) parameters[p.name] = inline.value;
    return { ...p, value: inline.value, param_type: inferParamType(p.name, inline.value), optimization: p.optimization ?? inline.range };
  });
  return { ...parsed, parameters, typed_parameters: typed };
}

/** A range as the inputs table shows it: "100 .. 800 / 50", with the optimised mark outside. */
export function rangeText(range: OptimisationRange | null | undefined): string {
  if (!range) return '';
  return `${range.start || '?'} .. ${range.stop || '?'} / ${range.step || '?'}`;
}
