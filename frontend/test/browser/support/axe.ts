// axe-core, the accessibility rules engine, run in the page under test on what it shows now.
import axe from "axe-core";
import type { Page } from "playwright-core";

export interface AxeFinding {
  rule: string;
  /** The element's selector, as axe names it. */
  target: string;
  /** The element's opening tag. */
  html: string;
  /** What axe found wrong there. */
  summary: string;
}

/**
 * A finding that a name the page must give a control causes, with its reason: accepted when its
 * rule is `rule` and the element's opening tag contains `element`.
 */
export interface AcceptedFinding {
  rule: string;
  element: string;
  reason: string;
}

/**
 * Every violation of axe's rules (its default set: WCAG 2 A and AA, and best practices) on the
 * page, or only within the element `within` selects. A modal (a dialog, an open drop-down list)
 * hides the page behind it from assistive technology and keeps the focus in itself, so while one
 * is open the rules run on it alone: the page-wide rules (one main landmark, one level-one
 * heading, all content in landmarks) and those on the hidden page behind it were checked in the
 * state before it opened.
 */
export async function axeFindings(page: Page, within?: string): Promise<AxeFinding[]> {
  // The engine is evaluated through the browser's own channel, which the page's content
  // security policy does not govern (a script element would be refused).
  if (!(await page.evaluate(() => "axe" in window))) await page.evaluate(axe.source);
  return page.evaluate(async (selector) => {
    const engine = (window as unknown as { axe: typeof import("axe-core") }).axe;
    const context = selector === null ? document : { include: [selector] };
    const result = await engine.run(context, { resultTypes: ["violations"] });
    return result.violations.flatMap((violation) =>
      violation.nodes.map((node) => ({
        rule: violation.id,
        target: node.target.map(String).join(" "),
        html: node.html.slice(0, node.html.indexOf(">") + 1),
        summary: node.failureSummary ?? violation.help,
      })),
    );
  }, within ?? null);
}

/** The findings that no accepted finding covers. */
export function unaccepted(findings: readonly AxeFinding[], accepted: readonly AcceptedFinding[]): AxeFinding[] {
  return findings.filter((finding) => !accepted.some((a) => a.rule === finding.rule && finding.html.includes(a.element)));
}
