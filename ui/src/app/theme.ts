// The component theme of the Ant Design provider: shared tokens with dark and light values, and
// the per-component overrides.
import { theme as antdTheme, type ThemeConfig } from 'antd';
import type { Theme } from '../lib/store';

export function componentTheme(theme: Theme): ThemeConfig {
  const dark = theme === 'dark';
  const pick = <T,>(d: T, l: T): T => (dark ? d : l);
  return {
    algorithm: dark ? antdTheme.darkAlgorithm : antdTheme.defaultAlgorithm,
    token: {
      colorPrimary: '#00d4ff',
      borderRadius: 4,
      colorBgContainer: pick('#0e0e14', '#ffffff'),
      colorBgElevated: pick('#12121a', '#ffffff'),
      colorBgLayout: pick('#050508', '#f5f5f5'),
      colorBorder: pick('#1a1a24', '#d9d9d9'),
      colorBorderSecondary: pick('#1a1a24', '#f0f0f0'),
      colorText: pick('#d0d0d8', '#333333'),
      colorTextSecondary: pick('#5a5a70', '#666666'),
      colorTextTertiary: pick('#3a3a50', '#999999'),
      colorSuccess: '#00ff88',
      colorError: '#ff3355',
      colorWarning: '#ffaa00',
      fontFamily: "'Inter', -apple-system, BlinkMacSystemFont, 'Segoe UI', sans-serif",
      fontSize: 12,
      controlHeight: 30,
      controlHeightSM: 24,
      controlHeightLG: 36,
      padding: 12,
      paddingSM: 8,
      paddingXS: 4,
      paddingXXS: 2,
      marginXXS: 4,
      marginXS: 8,
      marginSM: 12,
      margin: 16,
      marginMD: 20,
      marginLG: 24,
      wireframe: false,
    },
    components: {
      Card: {
        colorBgContainer: pick('#0e0e14', '#ffffff'),
        colorBorderSecondary: pick('#1a1a24', '#f0f0f0'),
        paddingLG: 16,
      },
      Table: {
        colorBgContainer: pick('#0e0e14', '#ffffff'),
        headerBg: pick('#0c0c10', '#fafafa'),
        rowHoverBg: pick('rgba(0,212,255,0.03)', '#f5f5f5'),
        borderColor: pick('#1a1a24', '#f0f0f0'),
        headerColor: pick('#5a5a70', '#666666'),
        cellPaddingBlockSM: 6,
        cellPaddingInlineSM: 8,
      },
      Menu: {
        darkItemBg: 'transparent',
        darkSubMenuItemBg: 'transparent',
        darkItemSelectedBg: 'rgba(0,212,255,0.08)',
        darkItemHoverBg: 'rgba(0,212,255,0.04)',
        darkItemColor: '#5a5a70',
        darkItemSelectedColor: '#00d4ff',
        darkItemHoverColor: '#d0d0d8',
        itemHeight: 36,
        itemMarginBlock: 2,
        itemPaddingInline: 16,
        iconSize: 13,
        fontSize: 13,
      },
      Input: {
        colorBgContainer: pick('#12121a', '#ffffff'),
        colorBorder: pick('#1a1a24', '#d9d9d9'),
        colorTextPlaceholder: pick('#3a3a50', '#bfbfbf'),
        paddingBlock: 4,
        paddingInline: 10,
      },
      Select: {
        colorBgContainer: pick('#12121a', '#ffffff'),
        colorBorder: pick('#1a1a24', '#d9d9d9'),
        optionSelectedBg: pick('rgba(0,212,255,0.08)', '#e6f7ff'),
        optionFontSize: 12,
        optionPadding: '4px 10px',
      },
      Descriptions: {
        colorBgContainer: pick('#0e0e14', '#ffffff'),
        colorBorder: pick('#1a1a24', '#f0f0f0'),
      },
      Button: {
        defaultBg: pick('#12121a', '#ffffff'),
        defaultBorderColor: pick('#1a1a24', '#d9d9d9'),
        defaultColor: pick('#d0d0d8', '#333333'),
        primaryShadow: pick('0 0 8px rgba(0,212,255,0.25)', 'none'),
        paddingInline: 12,
        contentFontSizeSM: 12,
      },
      Tag: {
        defaultBg: pick('rgba(0,212,255,0.06)', '#fafafa'),
        defaultColor: pick('#d0d0d8', '#333333'),
        fontSizeSM: 11,
      },
      Tabs: {
        inkBarColor: '#00d4ff',
        itemSelectedColor: '#00d4ff',
        itemHoverColor: '#00b8e6',
        horizontalItemPadding: '6px 12px',
      },
      Statistic: { titleFontSize: 11, contentFontSize: 22 },
      Progress: { remainingColor: pick('#1a1a24', '#f0f0f0') },
      Form: { itemMarginBottom: 16, verticalLabelPadding: '0 0 4px', labelFontSize: 12 },
    },
  };
}
