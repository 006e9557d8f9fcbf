// The one "no best yet" rule: the engine stores the lowest finite double as a run's best profit
// until a backtest succeeds, and a missing or non-finite value means the same.

/** A best profit that is one: finite and above the engine's "nothing succeeded yet" value. */
export const isProfit = (v: unknown): v is number => typeof v === 'number' && Number.isFinite(v) && v > -1e300;

/** The best profit, or null while there is none. */
export function realBestProfit(v: unknown): number | null {
  return isProfit(v) ? v : null;
}
