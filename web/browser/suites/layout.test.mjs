// The page's layout on both sides of its one breakpoint, and the looks that carry meaning.
import assert from "node:assert/strict";
import { describe, test } from "node:test";
import { fail, hold, ok, useBrowser } from "../harness.mjs";
import { CODE_TEXTS, PHONE, REQUEST, SELF, TEXT_ITEM, openPairing, openTrusted } from "../fixtures.mjs";

const box = async (locator) => {
  const b = await locator.boundingBox();
  assert.ok(b, "element is rendered");
  return b;
};
const style = (locator, property) => locator.evaluate((el, prop) => getComputedStyle(el)[prop], property);

// One browser for the whole file.
const env = useBrowser();

describe("layout", () => {
  test("the workspace: two columns at 761 px, one with the devices panel on top at 760 px", async () => {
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

  test("the pairing forms: side by side at 761 px, stacked with create first at 760 px", async () => {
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

  test("a very long word wraps inside its box and never widens the feed column", async () => {
    const word = "ы".repeat(3000);
    const items = [{ ...TEXT_ITEM, text: word }];
    const picked = [{ sourceId: "s", name: `${"длинное-имя".repeat(200)}.txt`, size: 1 }];
    const p = await openTrusted(env, { width: 900, items, defaults: { pick_files: ok(picked) } });
    const workspace = await box(p.page.locator(".workspace"));
    await p.testId("file-pick").click();
    await p.page.locator("ul.selected-files li").waitFor();
    const feed = await box(p.page.locator("section.feed-column"));
    assert.equal(Math.round(feed.width), Math.round(workspace.width - 340 - 20));
    for (const inner of [p.page.locator("article pre"), p.page.locator("ul.selected-files li")]) {
      const b = await box(inner);
      assert.ok(b.x + b.width <= feed.x + feed.width, "inside the feed column");
    }
    const scrolls = await p.page.evaluate(() => document.documentElement.scrollWidth > window.innerWidth);
    assert.equal(scrolls, false, "no sideways scrolling");
  });

  test("looks that carry meaning", async () => {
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
