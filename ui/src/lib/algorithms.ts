// The optimisation algorithms a task can use, in one list: their stored names, the default, and
// the names shown for them.
import type { LanguageTable } from './i18n';

export const ALGORITHMS = ['genetic', 'pso'] as const;
export type Algorithm = (typeof ALGORITHMS)[number];
export const DEFAULT_ALGORITHM: Algorithm = 'genetic';

/** The shown name of a stored algorithm: its language-table text, or the name itself when unknown. */
export function algorithmLabel(name: string | null | undefined, t: LanguageTable): string {
  if (name === 'genetic') return t.optimization.genetic;
  if (name === 'pso') return t.optimization.pso;
  return name ?? '';
}

/** The short name the run monitor shows: "GA" for the genetic algorithm, "PSO" for any other. */
export function algorithmShortName(name: string | null | undefined): string {
  return name === 'genetic' ? 'GA' : 'PSO';
}

/** The choices of an algorithm field. */
export function algorithmOptions(t: LanguageTable): { value: Algorithm; label: string }[] {
  return ALGORITHMS.map((value) => ({ value, label: algorithmLabel(value, t) }));
}
