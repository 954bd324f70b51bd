<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="en_US">
<context>
    <name>MainWindow</name>
    <message>
        <source>Torvan Miravo</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Select ori File Directory</source>
        <translation type="unfinished"></translation>
    </message>
</context>
</TS>
