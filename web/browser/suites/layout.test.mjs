// The page's layout on both sides of its one breakpoint, and the looks that carry meaning.
import assert from "node:assert/strict";
import { describe, test } from "node:test";
import { fail, hold, ok, TEST_LIMIT, useBrowser } from "../harness.mjs";
import { CODE_TEXTS, FILE_ITEM, PHONE, REQUEST, SELF, TEXT_ITEM, openPairing, openTrusted } from "../fixtures.mjs";

const box = async (locator) => {
  const b = await locator.boundingBox();
  assert.ok(b, "element is rendered");
  return b;
};
const style = (locator, property) => locator.evaluate((el, prop) => getComputedStyle(el)[prop], property);

// Names as users give them: no blank, hyphen or other break opportunity anywhere.
const LONG_DEVICE = "Рабочий_компьютер_в_офисе_на_втором_этаже";
const LONGEST_DEVICE = "Ж".repeat(64);
const LONG_FILES = ["quarterly_financial_report_consolidated_statements_appendix_b_tables.pdf", `${"Ж".repeat(120)}.pdf`];
// A desktop window, both sides of the breakpoint, and a phone.
const WIDTHS = [1120, 761, 760, 360];

// Runs in the page: what sticks out of the workspace's layout, as readable lines. The workspace
// fills the view less its margins; two columns side by side above the breakpoint (the panel 340 px
// wide), stacked with the panel first below it; every element and every text of a column inside
// that column; every button of the workspace reachable by a click; no sideways scrolling.
function layoutProblems() {
  const problems = [];
  const root = document.documentElement;
  const r = (el) => el.getBoundingClientRect();
  const span = (b) => `${Math.round(b.left)}..${Math.round(b.right)}`;
  const inside = (b, outer) => b.left >= outer.left - 0.5 && b.right <= outer.right + 0.5;
  const name = (node) =>
    node.nodeType === Node.TEXT_NODE ? `text "${node.textContent.slice(0, 24)}"` : `<${node.localName} class="${node.className}">`;

  if (root.scrollWidth > root.clientWidth) problems.push(`the page scrolls sideways: ${root.scrollWidth} > ${root.clientWidth}`);
  const workspace = r(document.querySelector(".workspace"));
  const expected = Math.min(1180, root.clientWidth - 32);
  if (Math.abs(workspace.width - expected) > 0.5) problems.push(`workspace ${workspace.width} px wide, not ${expected}`);
  const feedColumn = document.querySelector(".feed-column");
  const sidePanel = document.querySelector(".side-panel");
  const [feed, side] = [r(feedColumn), r(sidePanel)];
  const twoColumns = root.clientWidth > 760;
  const widths = twoColumns ? [workspace.width - 360, 340] : [workspace.width, workspace.width];
  if (Math.abs(feed.width - widths[0]) > 0.5 || Math.abs(side.width - widths[1]) > 0.5) {
    problems.push(`columns ${feed.width} and ${side.width} px wide, not ${widths.join(" and ")}`);
  }
  if (twoColumns ? side.left < feed.right + 20 - 0.5 : side.bottom > feed.top) problems.push("the columns overlap");

  for (const column of [feedColumn, sidePanel]) {
    const bounds = r(column);
    if (!inside(bounds, workspace)) problems.push(`${name(column)} spans ${span(bounds)}, the workspace ${span(workspace)}`);
    const walker = document.createTreeWalker(column, NodeFilter.SHOW_ELEMENT | NodeFilter.SHOW_TEXT);
    for (let node = walker.nextNode(); node; node = walker.nextNode()) {
      let b;
      if (node.nodeType === Node.TEXT_NODE) {
        const range = document.createRange();
        range.selectNodeContents(node);
        b = range.getBoundingClientRect();
      } else {
        b = r(node);
      }
      if (b.width === 0 && b.height === 0) continue;
      if (!inside(b, bounds)) problems.push(`${name(node)} spans ${span(b)}, its column ${span(bounds)}`);
    }
  }

  for (const button of document.querySelectorAll(".workspace button")) {
    button.scrollIntoView({ block: "center", inline: "center" });
    const b = r(button);
    const hit = document.elementFromPoint(b.left + b.width / 2, b.top + b.height / 2);
    if (!button.contains(hit)) problems.push(`"${button.textContent}" is covered by ${hit ? name(hit) : "nothing"}`);
  }
  window.scrollTo(0, 0);
  return problems;
}

// One browser for the whole file.
const env = useBrowser();

describe("layout", () => {
  test("the workspace: two columns at 761 px, one with the devices panel on top at 760 px", TEST_LIMIT, async () => {
    for (const width of [761, 760]) {
      const p = await openTrusted(env, { width, height: 700, pending: [REQUEST] });
      const feed = await box(p.page.locator("section.feed-column"));
      const side = await box(p.page.locator("aside.side-panel"));
      const topbar = p.page.locator("header.topbar");
      if (width === 761) {
        assert.equal(side.width, 340);
        assert.ok(side.x >= feed.x + feed.width + 20 - 0.5, "panel right of the feed, 20px apart");
        assert.equal(Math.round(side.y), Math.round(feed.y));
        assert.equal(await style(topbar, "flexDirection"), "row");
      } else {
        assert.ok(side.y + side.height <= feed.y, "panel above the feed");
        assert.equal(side.x, feed.x);
        assert.equal(side.width, feed.width);
        assert.equal(await style(topbar, "flexDirection"), "column");
        // Title above the buttons.
        const title = await box(topbar.locator("h1"));
        const buttons = await box(topbar.locator(".row"));
        assert.ok(title.y + title.height <= buttons.y);
      }
    }
  });

  test("the pairing forms: side by side at 761 px, stacked with create first at 760 px", TEST_LIMIT, async () => {
    for (const width of [761, 760]) {
      const p = await openPairing(env);
      await p.page.setViewportSize({ width, height: 900 });
      const [create, join] = [await box(p.page.locator("form").nth(0)), await box(p.page.locator("form").nth(1))];
      if (width === 761) {
        assert.equal(Math.round(create.y), Math.round(join.y), `${width}`);
        assert.ok(join.x >= create.x + create.width, `${width}`);
      } else {
        assert.equal(create.x, join.x, `${width}`);
        assert.ok(join.y >= create.y + create.height, `${width}`);
      }
    }
  });

  test("names and texts without a break opportunity stay inside their columns at every width", TEST_LIMIT, async () => {
    const p = await openTrusted(env, {
      width: WIDTHS[0],
      height: 900,
      devices: [SELF, { ...PHONE, name: LONG_DEVICE }, { ...PHONE, id: "device-longest", name: LONGEST_DEVICE }],
      items: [
        { ...TEXT_ITEM, senderName: LONG_DEVICE, text: "ы".repeat(3000) },
        { ...FILE_ITEM, senderName: LONGEST_DEVICE, files: LONG_FILES.map((name, i) => ({ id: `file-${i}`, name, size: 1 })) },
      ],
      defaults: { pick_files: ok(LONG_FILES.map((name, i) => ({ sourceId: `source-${i}`, name, size: 1 }))) },
    });
    await p.testId("file-pick").click();
    await p.page.locator("ul.selected-files li").first().waitFor();
    for (const width of WIDTHS) {
      await p.page.setViewportSize({ width, height: 900 });
      assert.deepEqual(await p.evaluate(layoutProblems), [], `${width} px`);
    }
  });

  test("looks that carry meaning", TEST_LIMIT, async () => {
    const p = await openTrusted(env, {
      devices: [SELF, PHONE],
      defaults: { set_clipboard_watching: hold(), copy_text: fail("BUSY") },
    });
    await p.testId("clipboard-watching").click();
    await p.waitHeld("set_clipboard_watching");
    // A failed copy fills the alert without ending the busy state.
    await p.testId("text-copy").click();
    await p.expectAlert(CODE_TEXTS.BUSY);
    const cases = [
      // The revoke button: red text on the quiet background.
      { el: p.testId("device-revoke"), prop: "color", value: "rgb(139, 46, 46)" },
      { el: p.testId("device-revoke"), prop: "backgroundColor", value: "rgb(227, 235, 229)" },
      // A plain button, and a disabled one at half opacity.
      { el: p.testId("text-send"), prop: "backgroundColor", value: "rgb(23, 107, 69)" },
      { el: p.testId("clipboard-watching"), prop: "opacity", value: "0.5" },
      { el: p.testId("text-send"), prop: "opacity", value: "1" },
      // Eyebrows in capitals whatever their text's case.
      { el: p.page.locator("header.topbar .eyebrow"), prop: "textTransform", value: "uppercase" },
      // The composer stays in view 12px below the top while the feed scrolls.
      { el: p.page.locator("form.composer"), prop: "position", value: "sticky" },
      { el: p.page.locator("form.composer"), prop: "top", value: "12px" },
      // Presence dots: online green, offline grey.
      { el: p.page.locator(".presence.online"), prop: "backgroundColor", value: "rgb(36, 163, 106)" },
      { el: p.page.locator(".presence:not(.online)"), prop: "backgroundColor", value: "rgb(156, 169, 161)" },
      { el: p.page.getByRole("alert"), prop: "backgroundColor", value: "rgb(254, 233, 231)" },
      { el: p.page.getByRole("alert"), prop: "color", value: "rgb(139, 46, 46)" },
    ];
    for (const c of cases) assert.equal(await style(c.el, c.prop), c.value, `${c.el} ${c.prop}`);
    assert.equal(await p.page.locator("header.topbar .eyebrow").innerText(), "LINDEVAR");
  });
});
