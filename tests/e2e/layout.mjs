// Layout probes for tables whose operations column is fixed at the right:
// where that column starts against the columns it must leave uncovered, and
// how many lines each row's actions take.
export async function fixedOperationsLayout(page, scope, columnLabels, contentSelector = '') {
  return page.evaluate(({scope, columnLabels, contentSelector}) => {
    const table = document.querySelector(`${scope} .el-table`);
    const heads = [...table.querySelectorAll('.el-table__header th')];
    const ops = heads.find((th) => th.classList.contains('el-table-fixed-column--right'));
    const columns = {};
    for (const label of columnLabels) {
      const th = heads.find((h) => h.textContent.trim() === label);
      columns[label] = th ? Math.round(th.getBoundingClientRect().right) : null;
    }
    // The right edge of the widest piece of content the rows show outside
    // the fixed column (a badge in a column that may be partly covered).
    const contents = contentSelector
      ? [...table.querySelectorAll(`.el-table__body td:not(.el-table-fixed-column--right) ${contentSelector}`)]
      : [];
    // One line when the row's action group is no taller than one and a
    // half of its tallest button.
    const lines = [...table.querySelectorAll('.el-table__body .table-actions')].map((group) => {
      const tallest = Math.max(...[...group.children].map((b) => b.getBoundingClientRect().height));
      return group.getBoundingClientRect().height < 1.5 * tallest ? 1 : 2;
    });
    return {
      tableRight: Math.round(table.getBoundingClientRect().right),
      opsLeft: ops ? Math.round(ops.getBoundingClientRect().left) : null,
      columns,
      contentRight: contents.length
        ? Math.round(Math.max(...contents.map((e) => e.getBoundingClientRect().right))) : null,
      lines,
    };
  }, {scope, columnLabels, contentSelector});
}

// Component cards: for each card its title, its height, whether that title
// lies inside the card's visible box, and whether the card is scrolled away
// from its top (a card has a fixed height and scrolls what does not fit).
export async function componentCardLayout(page, scope) {
  return page.evaluate((scope) => [...document.querySelectorAll(`${scope} .component-card`)].map((card) => {
    const box = card.getBoundingClientRect();
    const title = card.querySelector('.component-card__label');
    const t = title.getBoundingClientRect();
    return {
      title: title.textContent.trim(),
      height: Math.round(box.height),
      titleInside: t.height > 0 && t.top >= box.top && t.bottom <= box.bottom &&
          t.left >= box.left && t.right <= box.right,
      scrolled: card.scrollTop > 0,
    };
  }), scope);
}

// Scrolls every component card back to its top (a click on a card's button
// scrolls the card to bring the button into view).
export async function scrollComponentCardsToTop(page, scope) {
  await page.evaluate((scope) => {
    for (const card of document.querySelectorAll(`${scope} .component-card`)) card.scrollTop = 0;
  }, scope);
}

// Colours of the cells of a table's first body row holding `text`: each
// cell's effective background (its own, else the nearest painted ancestor's),
// its text colour and their contrast ratio.
export async function rowCellColours(page, scope, text) {
  return page.evaluate(({scope, text}) => {
    const parse = (c) => {
      const m = c.match(/rgba?\(([^)]+)\)/);
      const [r, g, b, a = '1'] = m ? m[1].split(',').map((s) => s.trim()) : ['0', '0', '0', '0'];
      return {rgb: [r, g, b].map(Number), alpha: Number(a)};
    };
    const background = (el) => {
      for (let e = el; e; e = e.parentElement) {
        const c = getComputedStyle(e).backgroundColor;
        if (parse(c).alpha > 0) return c;
      }
      return 'rgb(255, 255, 255)';
    };
    const luminance = (c) => {
      const [r, g, b] = parse(c).rgb.map((v) => v / 255)
        .map((v) => (v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4));
      return 0.2126 * r + 0.7152 * g + 0.0722 * b;
    };
    const rows = [...document.querySelectorAll(`${scope} .el-table__body-wrapper .el-table__row`)];
    const row = rows.find((r) => r.offsetParent && r.textContent.includes(text));
    if (!row) return [];
    return [...row.children].map((td) => {
      const bg = background(td);
      const fg = getComputedStyle(td.querySelector('.cell') || td).color;
      const [hi, lo] = [luminance(bg), luminance(fg)].sort((x, y) => y - x);
      return {bg, fg, contrast: Math.round(((hi + 0.05) / (lo + 0.05)) * 100) / 100};
    });
  }, {scope, text});
}

// The colour the browser really drew at a point of the page (computed styles
// can be right while a stale paint shows), as "rgb(r, g, b)".
export async function paintedColour(page, x, y) {
  const png = await page.screenshot({clip: {x, y, width: 1, height: 1}});
  return page.evaluate(async (data) => {
    const img = new Image();
    img.src = `data:image/png;base64,${data}`;
    await img.decode();
    const canvas = document.createElement('canvas');
    canvas.width = 1;
    canvas.height = 1;
    const g = canvas.getContext('2d');
    g.drawImage(img, 0, 0);
    const [r, gr, b] = g.getImageData(0, 0, 1, 1).data;
    return `rgb(${r}, ${gr}, ${b})`;
  }, png.toString('base64'));
}
