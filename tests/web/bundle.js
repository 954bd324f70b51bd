// Test page script: reads the attributes the start page was given, fetches
// the panorama set, draws tiles of every listed panorama into the canvas
// and writes what it saw into the page: one summary line, and a list of the
// panoramas (file name, identifier, tiles loaded). Last, the canvas shows the
// whole of one panorama (the selected one, else the first) from the largest
// of the levels read. The data requests go to the page's folder, or below
// the folder that the attribute data_base names.
(function () {
  const info = document.getElementById('torvan');
  const canvas = document.getElementById('tiles');
  const context = canvas.getContext('2d');
  const out = document.getElementById('result');
  const base = info.getAttribute('data_base') || '';
  const attrs = ['torvan_mode', 'torvan_id', 'torvan_account', 'torvan_local', 'lang']
    .map((name) => name + '=' + info.getAttribute(name)).join(' ');

  // The fixture's tiles are flat colours: red names the level, green the row, blue the column.
  function place(rgb) {
    return [Math.round((rgb[0] - 10) / 20), Math.round((rgb[1] - 4) / 8), Math.round((rgb[2] - 2) / 4)];
  }

  // Tiles kept for the picture drawn last: {level, row, column, image}.
  let kept = [];

  function loadTile(id, level, row, column, keep) {
    return new Promise((resolve) => {
      const image = new Image();
      image.onload = () => {
        context.drawImage(image, 0, 0);
        const p = context.getImageData(128, 128, 1, 1).data;
        const got = place(p);
        if (keep) kept.push({level, row, column, image});
        resolve(got[0] === level && got[1] === row && got[2] === column ? 'ok' : 'wrong');
      };
      image.onerror = () => resolve('failed');
      image.src = base + id + '_' + level + '_' + row + '_' + column + '.jpg';
    });
  }

  fetch(base + 'root.xml').then((r) => r.text()).then(async (text) => {
    const xml = new DOMParser().parseFromString(text, 'text/xml');
    const panoramas = Array.from(xml.getElementsByTagName('panorama'));
    const counts = {ok: 0, wrong: 0, failed: 0};
    const list = document.createElement('ul');
    list.id = 'panoramas';
    document.body.appendChild(list);
    const sel = xml.getElementsByTagName('pano_sel');
    const groups = xml.getElementsByTagName('pano_group');
    const selIndex = sel.length ? parseInt(sel[0].getAttribute('pano_idx'), 10) : 0;
    const shownGroup = selIndex < groups.length ? groups[selIndex] : null;
    const shown = shownGroup ? shownGroup.getElementsByTagName('panorama')[0] : panoramas[0];
    let shownLevel = -1;
    for (const p of panoramas) {
      const id = p.getAttribute('pano_id');
      const before = counts.failed;
      let loaded = 0;
      const top = parseInt(p.getElementsByTagName('image_attributes')[0].getAttribute('max_zoom_level'), 10);
      // Levels an even distance below the top carry tiles; the three smallest of them.
      for (let level = top % 2; level <= top % 2 + 4; level += 2) {
        const columns = Math.ceil(256 * Math.pow(2, level / 2) / 256);
        const rows = Math.max(1, Math.ceil(columns / 2));
        const keep = p === shown && level === top % 2 + 4;
        if (keep) shownLevel = level;
        for (let row = 0; row < rows; ++row)
          for (let column = 0; column < columns; ++column) {
            const result = await loadTile(id, level, row, column, keep);
            counts[result]++;
            if (result !== 'failed') loaded++;
          }
      }
      const item = document.createElement('li');
      item.textContent = p.getAttribute('base_name') + ' (' + id + '): ' + loaded + ' tiles loaded, ' +
        (counts.failed - before) + ' failed';
      list.appendChild(item);
    }
    if (shownLevel >= 0 && kept.length) {
      // Tile columns run against longitude: column 0 holds the rightmost
      // pixels of the level, whose width is scaled to the canvas's.
      const width = Math.max(...kept.map((t) => t.column * 256 + t.image.naturalWidth));
      const scale = canvas.width / width;
      context.clearRect(0, 0, canvas.width, canvas.height);
      for (const t of kept)
        context.drawImage(t.image, (width - t.column * 256 - t.image.naturalWidth) * scale, t.row * 256 * scale,
          t.image.naturalWidth * scale, t.image.naturalHeight * scale);
    }
    out.textContent = attrs + ' panoramas=' + panoramas.length + ' ok=' + counts.ok + ' wrong=' + counts.wrong +
      ' failed=' + counts.failed + ' sel=' + (sel.length ? sel[0].getAttribute('pano_idx') : 'none');
  }).catch((e) => { out.textContent = 'error ' + e; });
})();
