// Typed clients of the terminal driver's native commands: the installed experts, `.set` files,
// the connection check, single backtests and the backtest model list.
import { invokeCommand } from '../bridge';
import { useAppStore } from '../store';
import type { BacktestModelInfo } from '../types';

/** One expert found under the terminal's experts folder. */
export interface ExpertFile {
  name: string;
  path?: string;
  [key: string]: unknown;
}

/** A parsed `.set` file: the plain values by name, and each input with its type and range. */
export interface ParsedSetFile {
  ea_name?: string | null;
  parameters?: Record<string, string> | null;
  typed_parameters?: Array<Record<string, unknown>> | null;
  total_count?: number | null;
  groups?: unknown;
}

/** The connection check's reply. */
export interface ConnectionStatus {
  connected?: boolean;
  terminal_type?: string;
  [key: string]: unknown;
}

/** The store's trading login as the commands want it: its leading integer, or null. */
export function accountLogin(text: string | undefined): number | null {
  if (!text) return null;
  const match = /^\s*([+-]?\d+)/.exec(text);
  if (!match) return null;
  const value = Number.parseInt(match[1], 10);
  return Number.isFinite(value) ? value : null;
}

/** The trading account of the settings, as every command that logs a terminal in takes it. */
export function accountArgs() {
  const s = useAppStore.getState().settings;
  return {
    login: accountLogin(s.mt5Login),
    password: s.mt5Password ? s.mt5Password : null,
    server: s.mt5Server ? s.mt5Server : null,
  };
}

const terminalPath = () => useAppStore.getState().settings.mt5Path;

export const TerminalClient = {
  parseSetFile: (content: string) => invokeCommand<ParsedSetFile>('parse_set_file', { content }),
  autoExtractSetFromEA: (mt5Path: string, eaName: string) =>
    invokeCommand<ParsedSetFile>('auto_extract_set_from_ea', { mt5Path, eaName }),
  generateSetFile: (parameters: Record<string, string>, originalContent?: string | null, outputPath?: string) =>
    invokeCommand<unknown>('generate_set_file', {
      parameters,
      originalContent: originalContent ? originalContent : null,
      outputPath: outputPath ?? '',
    }),
  generateSetFileContent: (parameters: Record<string, string>, originalContent?: string | null) =>
    invokeCommand<string>('generate_set_file_content', {
      parameters,
      originalContent: originalContent ? originalContent : null,
    }),
  /** The connection check of `mt5Path`, by default the saved terminal path. */
  checkMT5Connection: (mt5Path: string = terminalPath()) =>
    invokeCommand<ConnectionStatus | null>('check_mt5_connection', { mt5Path }),
  startMt5Backtest: (config: Record<string, unknown>) =>
    invokeCommand<unknown>('start_mt5_backtest', { config: { ...config, ...accountArgs() } }),
  parseBacktestReport: (eaName: string, symbol: string) =>
    invokeCommand<unknown>('parse_backtest_report', { mt5Path: terminalPath(), eaName, symbol }),
  getBacktestModels: (terminalType?: string | null) =>
    invokeCommand<BacktestModelInfo[]>('get_backtest_models', { terminalType: terminalType ? terminalType : null }),
  /** The installed experts; any failure (no terminal configured, none found) is an empty list. */
  async getEAList(): Promise<ExpertFile[]> {
    try {
      const list = await invokeCommand<ExpertFile[]>('get_mt5_ea_list', { mt5Path: terminalPath() });
      return Array.isArray(list) ? list : [];
    } catch {
      return [];
    }
  },
};
