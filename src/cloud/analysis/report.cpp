// The Markdown report of a replication: sources, classification, key inputs, trade
// statistics, risks, advice and the rules the generated expert follows.
#include <algorithm>

#include "cloud/analysis/rules.hpp"
#include "cloud/analysis/text.hpp"

namespace quorvex::cloud::analysis::detail {
namespace {

// An unrecognised or empty mode falls through to the combined-replication label, so the report
// line that uses it is never blank.
std::string_view mode_label(std::string_view mode) {
  if (mode == "optimize") return "参数优化";
  if (mode == "reverse") return "策略逆向";
  if (mode == "visual") return "视觉复刻";
  return "综合复刻";
}

// Both views point at string literals, which live for the whole program, so the struct can be
// returned by value. Text built at run time would need owning strings here.
struct Rules {
  std::string_view entry, exit;
};

// Trend following and unclassified break out of the switch to the moving-average crossover rules
// at the end, so each kind gets a non-empty entry and exit text.
Rules replication_rules(Kind kind) {
  switch (kind) {
    case Kind::mean_reversion:
      return {"RSI 从超卖区向上穿回时做多，从超买区向下穿回时做空（收盘K线确认）", "固定止损止盈；出现反向信号时平仓"};
    case Kind::breakout:
      return {"收盘价突破前 N 根K线的最高价做多，跌破最低价做空", "固定止损止盈，可选移动止损；反向突破时平仓"};
    case Kind::grid:
      return {"无持仓时按均线方向开第一单；价格每逆向移动一个网格间距加一单，直到最大单数",
              "全部持仓的合计浮盈达到目标金额时一起平仓"};
    case Kind::martingale:
      return {"无持仓时按均线方向开仓；上一单亏损则下一单手数乘以倍数，直到最大加仓次数",
              "每单固定止损止盈；盈利后手数回到初始值"};
    case Kind::scalping:
      return {"价格在快线方向上回踩后重新站上快均线时入场，且只在点差低于上限时交易",
              "很小的固定止损止盈，可选移动止损"};
    case Kind::hedging:
      return {"无持仓时同时开多单和空单", "每个方向各自的止损止盈"};
    case Kind::trend_following:
    case Kind::unclassified:
      break;
  }
  return {"快均线上穿慢均线做多，下穿做空（收盘K线确认，同时只持有一个方向）",
          "固定止损止盈，可选移动止损；出现反向交叉时平仓"};
}

}  // namespace

// Appends sections to one string in a fixed order, skipping those for key inputs, trades, image
// and ranges when their data is absent. The analysis kind picks both the strategy label and the
// replication rules, which keeps the two in step. Table text is shortened before md_cell sees it,
// so the length limit applies to the source text and cannot cut through what md_cell adds.
std::string markdown_report(const Sources& src, const StrategyAnalysis& a, std::string_view mode) {
  std::string ea = src.ea_name.empty() ? "Unknown EA" : shorten(src.ea_name, 80);
  std::string md = "# " + md_text(ea) + " 策略复刻报告\n\n";
  std::vector<std::string> sources;
  if (!src.inputs.empty()) sources.push_back(std::to_string(src.inputs.size()) + " 个输入参数");
  // A log that was supplied but yielded no statistics is still listed, so the reader can tell it
  // from no log at all.
  if (src.trades)
    sources.push_back(std::to_string(src.trades->trades) + " 笔交易");
  else if (src.trade_log_given)
    sources.push_back("交易日志（未读到交易）");
  if (src.image) sources.push_back("K线截图");
  md += "- 工作流模式：" + std::string(mode_label(mode)) + "\n";
  // The lambda runs at once and puts the separator before each item except the first, so a single
  // source gets none.
  md += "- 分析来源：" + (sources.empty() ? std::string("无") : [&] {
    std::string s;
    for (std::size_t i = 0; i < sources.size(); ++i) s += (i ? "、" : "") + sources[i];
    return s;
  }()) + "\n\n";

  md += "## 策略识别\n\n| 项目 | 结果 |\n|---|---|\n";
  md += "| 策略类型 | " + std::string(kind_label(a.kind)) + " |\n";
  md += "| 置信度 | " + percent_text(a.confidence) + "% |\n\n";
  md += md_text(a.description) + "\n\n";
  if (!a.evidence.empty()) {
    md += "### 判断依据\n\n";
    for (const auto& e : a.evidence) md += "- " + md_text(e) + "\n";
    md += "\n";
  }

  std::vector<const Input*> key;
  for (const auto& in : src.inputs) {
    // Keeps the first 30 inputs that have a role, in source order. With 45 inputs, 35 of them with
    // roles, the table has 30 rows while the sources line still says 45. The pointers refer into
    // src.inputs, which is not modified here.
    if (in.role != Role::none && key.size() < 30) key.push_back(&in);
  }
  if (!key.empty()) {
    md += "## 关键参数\n\n| 参数 | 当前值 | 类型 | 作用 | 注释 |\n|---|---|---|---|---|\n";
    for (const Input* in : key) {
      md += "| " + md_cell(shorten(in->name, 60)) + " | " + md_cell(shorten(in->value, 40)) + " | " + in->param_type +
            " | " + std::string(role_id(in->role)) + " | " + md_cell(shorten(in->comment, 60)) + " |\n";
    }
    md += "\n";
  }

  if (const auto& t = src.trades) {
    md += "## 交易统计\n\n| 指标 | 数值 |\n|---|---|\n";
    md += "| 交易笔数 | " + std::to_string(t->trades) + " |\n";
    md += "| 胜率 | " + format_number(t->win_rate(), 1) + "% |\n";
    md += "| 净盈亏 | " + format_number(t->net_profit, 2) + " |\n";
    auto pf = t->profit_factor();
    // A dash stands in when no profit factor is available.
    md += "| 盈利因子 | " + (pf ? format_number(*pf, 2) : std::string("-")) + " |\n";
    md += "| 平均盈利 / 平均亏损 | " + format_number(t->average_win(), 2) + " / " +
          format_number(t->average_loss(), 2) + " |\n";
    // This tests presence, not size, so an average of 0 still gets its row; the open-position
    // count below is a plain number and is left out at 0.
    if (t->average_holding_minutes) {
      md += "| 平均持仓时间 | " + format_number(*t->average_holding_minutes, 1) + " 分钟 |\n";
    }
    if (t->buy_share) md += "| 多单占比 | " + percent_text(*t->buy_share) + "% |\n";
    if (t->max_open_together) md += "| 最多同时持仓 | " + std::to_string(t->max_open_together) + " |\n";
    if (!t->symbols.empty()) {
      std::string s;
      for (std::size_t i = 0; i < t->symbols.size(); ++i) s += (i ? ", " : "") + t->symbols[i];
      md += "| 交易品种 | " + md_cell(shorten(s, 120)) + " |\n";
    }
    md += "\n";
  }

  if (const auto& img = src.image) {
    md += "## K线截图\n\n";
    // The cast keeps the fraction in the division: 1536 bytes become 1.5 KiB.
    md += "- 格式：" + img->media_type + "，" + format_number(static_cast<double>(img->bytes) / 1024.0, 1) + " KiB";
    if (img->width && img->height)
      md += "，" + std::to_string(*img->width) + "×" + std::to_string(*img->height) + " 像素";
    md += "\n- 规则分析不识别图中的K线形态和指标；需要识别图表时请在服务器上配置 AI 服务。\n\n";
  }

  // The risk and advice headings are written even when their lists are empty.
  md += "## 风险特征\n\n";
  for (const auto& r : a.risks) md += "- " + md_text(r) + "\n";
  md += "\n## 优化建议\n\n";
  for (const auto& s : a.suggestions) md += "- " + md_text(s) + "\n";
  md += "\n";

  if (!a.suggested_ranges.empty()) {
    md += "## 建议优化范围\n\n| 参数 | 最小值 | 最大值 | 步长 |\n|---|---|---|---|\n";
    // An explicit iterator is used because the parameter name is the JSON key. Each entry must
    // hold min, max and step, since lookup on a const object cannot create a missing one.
    for (auto it = a.suggested_ranges.begin(); it != a.suggested_ranges.end(); ++it) {
      md += "| " + md_cell(shorten(it.key(), 60)) + " | " + (*it)["min"].dump() + " | " + (*it)["max"].dump() + " | " +
            (*it)["step"].dump() + " |\n";
    }
    md += "\n";
  }

  Rules rules = replication_rules(a.kind);
  md += "## 复刻规则\n\n";
  // Comes before the rules because they are the crossover fallback in this case, not something
  // recognised in the sources.
  if (a.kind == Kind::unclassified)
    md += "策略类型未能识别，复刻代码按最常见的均线交叉趋势策略生成，请按实际逻辑修改。\n\n";
  md += "- 入场：" + std::string(rules.entry) + "\n";
  md += "- 出场：" + std::string(rules.exit) + "\n";
  md += "- 资金管理：使用原 EA 的手数参数；距离参数按点（point）计算\n\n";
  md += "在“MQL5代码”页生成的 EA 沿用原参数名，优化得到的 .set 文件可以直接加载。\n";
  return md;
}

}  // namespace quorvex::cloud::analysis::detail
