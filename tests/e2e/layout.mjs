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
